#include "cli/pace.h"

#include <thread>

namespace quorvane::cli {

Pace real_pace() {
  return Pace{[] { return std::chrono::steady_clock::now(); },
              [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

}  // namespace quorvane::cli
