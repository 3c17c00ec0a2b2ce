// After a request is answered while its body is still arriving (refused
// before its body, or for want of room), the rest of the body is read and
// dropped before the connection closes (HTTP/1.1) or the stream is reset
// (HTTP/2), so that a client still sending gets the answer rather than a
// reset: until the body ends, but no more than kRefusedBodyDrainBytes, no
// later than the body's own deadline, and no longer than
// kRefusedBodyDrainIdle without a byte. The largest route limit fits, so an
// over-large upload still gets its 413. Plain C++.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace quorvane::api_http {

inline constexpr std::uint64_t kRefusedBodyDrainBytes = 128ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRefusedBodyDrainIdle{5000};

// The drain of one HTTP/2 stream, whose reply ended the stream on our side
// while its body still arrives.
class RefusalDrain {
 public:
  using Clock = std::chrono::steady_clock;

  void begin(Clock::time_point now) {
    active_ = true;
    seen_ = now;
  }
  bool active() const { return active_; }
  // `n` more body bytes arrived and were dropped at `now`: true when the
  // drain has taken its most and ends now.
  bool absorb(std::uint64_t n, Clock::time_point now) {
    drained_ += n;
    seen_ = now;
    return drained_ > kRefusedBodyDrainBytes;
  }
  // When the drain ends unless more arrives: the body's deadline, or a
  // while after the last byte.
  Clock::time_point ends_at(Clock::time_point body_deadline) const {
    return std::min(body_deadline, seen_ + kRefusedBodyDrainIdle);
  }
  // Ends the drain: true when it was running.
  bool finish() { return std::exchange(active_, false); }

 private:
  bool active_ = false;
  std::uint64_t drained_ = 0;
  Clock::time_point seen_;  // the last body byte, or the start
};

}  // namespace quorvane::api_http
