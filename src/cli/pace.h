// The clock and the sleep of a command that waits for the daemon; tests
// replace them, so that a wait of seconds runs at once.
#pragma once

#include <chrono>
#include <functional>

namespace quorvane::cli {

struct Pace {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The steady clock and a real sleep.
Pace real_pace();

}  // namespace quorvane::cli
