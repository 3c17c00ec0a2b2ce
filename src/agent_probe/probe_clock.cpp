/*
 * begin_pass always tries the two-second timer. It tries the thirty-second timer only when a pass
 * is due, so the full timer moves only on steps that actually run a pass. Each timer is read and
 * set inside its own Guarded with() call.
 */
#include "agent_probe/probe_clock.h"

namespace quorvane::agent_probe {
namespace {

// If now is earlier than the timer, this returns false without moving it. For example, a timer set
// at 10 s checked at 11.9 s gives 1 whole second, which is less than 2, so it does not fire.
bool fires(std::optional<Instant>& timer, Instant now, std::chrono::seconds interval) {
  if (timer && (now < *timer || whole_seconds_between(*timer, now) < interval.count())) return false;
  timer = now;
  return true;
}

}  // namespace

long long whole_seconds_between(Instant since, Instant now) {
  if (now < since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

ProbePass ProbeClock::begin_pass(Instant now) {
  ProbePass pass;
  pass.due = probe_timer_.with([&](std::optional<Instant>& t) { return fires(t, now, kProbeInterval); });
  if (!pass.due) return pass;
  pass.full = full_probe_timer_.with([&](std::optional<Instant>& t) { return fires(t, now, kFullProbeInterval); });
  if (pass.full) primed_.store(true, std::memory_order_relaxed);
  return pass;
}

ProbeClock& probe_clock() {
  // Never destroyed: read by the main loop until the process exits.
  static auto* clock = new ProbeClock();
  return *clock;
}

}  // namespace quorvane::agent_probe
