// A clock that moves only when the command under test sleeps, so that a
// command's waits of seconds run at once and are measured exactly.
#pragma once

#include <chrono>
#include <vector>

#include "cli/pace.h"

namespace quorvane::cli::testing {

struct FakePace {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::milliseconds> sleeps;
  Pace pace() {
    return Pace{[this] { return t; },
                [this](std::chrono::milliseconds d) {
                  sleeps.push_back(d);
                  t += d;
                }};
  }
  // The time the command has slept in all.
  std::chrono::milliseconds slept() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  }
};

}  // namespace quorvane::cli::testing
