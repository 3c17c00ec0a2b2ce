#include "headless/tab.h"

#include <cmath>

namespace quorvane::headless {

Duration tab_active_uptime(const Tab& tab, Instant now) {
  Duration total = tab.active_time;
  if (tab.active_since && now > *tab.active_since) total += now - *tab.active_since;
  return total;
}

double tab_uptime_secs(const Tab& tab, Instant now) {
  const Duration active = tab_active_uptime(tab, now);
  // Adding zero would still turn -0.0 into 0.0: keep the base as read.
  if (active == Duration::zero()) return tab.uptime_base_secs;
  return tab.uptime_base_secs + std::chrono::duration<double>(active).count();
}

double uptime_base_from_secs(double secs) { return std::isfinite(secs) ? secs : 0.0; }

}  // namespace quorvane::headless
