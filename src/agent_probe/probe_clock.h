// When the agent probe runs: a pass at most every 2 seconds, and a full pass
// (every agent tab, not only the busy ones) every 30 seconds. The first full
// pass marks the probe as primed, after which a missing agent process can be
// trusted. One process-wide clock serves the daemon; tests make their own.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "lib/guarded.h"

namespace quorvane::agent_probe {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kProbeInterval{2};
inline constexpr std::chrono::seconds kFullProbeInterval{30};

struct ProbePass {
  bool due = false;   // a pass runs now
  bool full = false;  // and looks at every agent tab
};

class ProbeClock {
 public:
  // Decides this step's pass and moves the timers that fire to `now`. A timer
  // fires when it was never set or whole seconds since it reach its interval;
  // a clock that went back counts as not yet due.
  ProbePass begin_pass(Instant now);

  // Set by the first full pass, never cleared.
  bool primed() const { return primed_.load(std::memory_order_relaxed); }

 private:
  lib::Guarded<std::optional<Instant>> probe_timer_;
  lib::Guarded<std::optional<Instant>> full_probe_timer_;
  std::atomic<bool> primed_{false};
};

// The daemon's probe clock.
ProbeClock& probe_clock();

// Whole seconds from `since` to `now`; 0 when `now` is earlier.
long long whole_seconds_between(Instant since, Instant now);

}  // namespace quorvane::agent_probe
