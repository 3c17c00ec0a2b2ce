// The clocks of one HTTP/2 connection, as the watchdog reads them: what a
// peer may hold is bounded in time. Plain C++ (no nghttp2, no Asio): the
// connection describes its clocks, and carries out what comes back.
//
// - A write the peer takes nothing of for `stall` cuts the connection.
// - A request header block still incomplete `idle` after it began, or no
//   request in flight for `idle`, ends the session (GOAWAY).
// - A reply whose peer takes nothing of it for `stall` resets its stream.
// - A refusal drain ends at its own bounds (refusal_drain.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::api_http {

struct H2WatchLimits {
  std::chrono::milliseconds idle{};
  std::chrono::milliseconds stall{};
};

// One stream's clocks.
struct H2StreamClocks {
  using Clock = std::chrono::steady_clock;
  std::int32_t id = 0;
  // The head is complete and the request was started; until then `opened`
  // is when its header block began.
  bool started = false;
  Clock::time_point opened;
  // While the stream drains the rest of a refused body: when the drain ends.
  std::optional<Clock::time_point> drain_ends;
  // While a submitted reply has bytes the peer has not taken: when the peer
  // last took some (or new ones became ready).
  std::optional<Clock::time_point> reply_progress;
};

// The connection's clocks.
struct H2ConnectionClocks {
  using Clock = std::chrono::steady_clock;
  // A write under way: when the peer last took bytes of it.
  std::optional<Clock::time_point> write_progress;
  // The session is closing (it wants neither to read nor to write): only
  // the write is watched, the writer lingers and closes by itself.
  bool closing = false;
  // Requests in flight, and since when there has been none.
  std::size_t in_flight = 0;
  Clock::time_point idle_since;
};

enum class H2StreamStep {
  EndDrain,      // the drain is over: reset the stream, the answer stands
  ResetStalled,  // the peer took nothing of the reply in time: cancel it
};

struct H2WatchVerdict {
  using Clock = std::chrono::steady_clock;
  // The connection's writes make no progress: cut it.
  bool cut = false;
  // Idle, or a request head is overdue: end the session.
  bool end_session = false;
  // What to do to streams, in stream order.
  std::vector<std::pair<std::int32_t, H2StreamStep>> steps;
  // When to look again (max: no clock runs).
  Clock::time_point next = Clock::time_point::max();
};

// What the watchdog finds at `now`; `streams` in stream order.
H2WatchVerdict watch_h2(const H2ConnectionClocks& connection, const std::vector<H2StreamClocks>& streams,
                        const H2WatchLimits& limits, std::chrono::steady_clock::time_point now);

}  // namespace quorvane::api_http
