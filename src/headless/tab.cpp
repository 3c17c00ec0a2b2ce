#include "headless/tab.h"

#include <cmath>

namespace quorvane::headless {

Duration tab_uptime(const Tab& tab, Instant now) {
  Duration total = tab.uptime_base + tab.active_time;
  if (tab.active_since && now > *tab.active_since) total += now - *tab.active_since;
  return total;
}

Duration uptime_from_secs(double secs) {
  // About 292 years of nanoseconds fit; anything beyond is not a real uptime.
  constexpr double kMaxSecs = 9.0e9;
  if (!std::isfinite(secs) || secs < 0 || secs > kMaxSecs) return Duration{0};
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

}  // namespace quorvane::headless
