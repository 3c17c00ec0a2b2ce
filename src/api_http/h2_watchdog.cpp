/*
 * Decides from a connection's clocks and its streams' clocks what is overdue at `now`. A stalled
 * write cuts the connection outright; a header block or an empty connection past the idle limit
 * ends the session; streams whose drain has ended or whose reply stalled get a per-stream step.
 * verdict.next collects the earliest deadline still ahead, so the caller knows when to check
 * again.
 */
#include "api_http/h2_watchdog.h"

#include <algorithm>

namespace quorvane::api_http {

H2WatchVerdict watch_h2(const H2ConnectionClocks& connection, const std::vector<H2StreamClocks>& streams,
                        const H2WatchLimits& limits, std::chrono::steady_clock::time_point now) {
  H2WatchVerdict verdict;
  if (connection.write_progress) {
    if (now - *connection.write_progress >= limits.stall) {
      verdict.cut = true;
      return verdict;
    }
    verdict.next = std::min(verdict.next, *connection.write_progress + limits.stall);
  }
  // A closing connection gets only the write-stall check.
  if (connection.closing) return verdict;
  bool overdue_head = false;
  for (const H2StreamClocks& s : streams) {
    if (!s.started) {
      // A header block must be complete in time, as a request head must
      // on HTTP/1.1.
      if (now - s.opened >= limits.idle) overdue_head = true;
      verdict.next = std::min(verdict.next, s.opened + limits.idle);
      continue;
    }
    if (s.drain_ends) {
      if (now >= *s.drain_ends) {
        verdict.steps.emplace_back(s.id, H2StreamStep::EndDrain);
      } else {
        verdict.next = std::min(verdict.next, *s.drain_ends);
      }
    }
    if (!s.reply_progress) continue;
    if (now - *s.reply_progress >= limits.stall) {
      verdict.steps.emplace_back(s.id, H2StreamStep::ResetStalled);
      continue;
    }
    verdict.next = std::min(verdict.next, *s.reply_progress + limits.stall);
  }
  // Steps gathered in the loop are still returned alongside end_session.
  if (overdue_head) {
    verdict.end_session = true;
    return verdict;
  }
  if (connection.in_flight == 0) {
    if (now - connection.idle_since >= limits.idle) {
      verdict.end_session = true;
      return verdict;
    }
    verdict.next = std::min(verdict.next, connection.idle_since + limits.idle);
  }
  return verdict;
}

}  // namespace quorvane::api_http
