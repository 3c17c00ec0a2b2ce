// The four cells the power sampler shares with the main loop. The daemon's
// start-up creates them in this order and keeps its own references. Each
// mutex is held only to copy a value in or out, and never together with the
// shared state's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/guarded.h"

namespace quorvane::power {

// One tab's reading, by tab position.
struct PowerReading {
  // Present when the package energy is readable (never in the first cycle).
  std::optional<double> watts;
  // 100 per fully used CPU; always finite.
  double cpu_percent = 0.0;
  friend bool operator==(const PowerReading&, const PowerReading&) = default;
};

// The battery's charge in percent while some battery discharges.
using BatteryPercent = std::optional<std::uint8_t>;

struct PowerCells {
  // The tabs' shell process ids in tab order; replaced by the tab persistence.
  std::shared_ptr<lib::Guarded<std::vector<std::uint32_t>>> tab_pids =
      std::make_shared<lib::Guarded<std::vector<std::uint32_t>>>();
  // Reading i belongs to tab_pids[i] as the sampler's cycle copied it; the
  // list may be shorter than the tabs.
  std::shared_ptr<lib::Guarded<std::vector<PowerReading>>> tab_watts =
      std::make_shared<lib::Guarded<std::vector<PowerReading>>>();
  std::shared_ptr<lib::Guarded<BatteryPercent>> battery = std::make_shared<lib::Guarded<BatteryPercent>>();
  // The main loop's recently-active state: the sampler waits longer while it
  // is false. Read without a lock.
  std::shared_ptr<std::atomic<bool>> fast_mode = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quorvane::power
