/*
 * Keeps recent log entries in a fixed-capacity queue behind a lock, dropping the oldest when full,
 * and shortens long messages before they are stored.
 */
#include "lib/log_ring.h"

#include "lib/text.h"

namespace quorvane::lib {

std::string truncate_log_message(std::string_view text) {
  // A message within the limit is kept as it is; only a cut one gets the mark.
  if (count_chars(text) <= kLogMessageMaxChars) return std::string(text);
  std::string out = truncate_chars(text, kLogMessageMaxChars);
  out += kLogTruncatedMark;
  return out;
}

void LogRing::push(LogEntry entry) {
  entries_.with([&](std::deque<LogEntry>& q) {
    if (q.size() >= capacity_) q.pop_front();
    q.push_back(std::move(entry));
  });
}

std::vector<LogEntry> LogRing::tail(std::size_t n) const {
  return entries_.with([&](const std::deque<LogEntry>& q) {
    // Asking for more entries than are held returns them all: n = 10 with 4 held starts at 0.
    const std::size_t start = n >= q.size() ? 0 : q.size() - n;
    return std::vector<LogEntry>(q.begin() + static_cast<std::ptrdiff_t>(start), q.end());
  });
}

LogRing& log_ring() {
  // Leaked on purpose: detached threads may log while static destructors run.
  static LogRing* ring = new LogRing();
  return *ring;
}

void log_ring_push(LogEntry entry) { log_ring().push(std::move(entry)); }
std::vector<LogEntry> log_ring_tail(std::size_t n) { return log_ring().tail(n); }

}  // namespace quorvane::lib
