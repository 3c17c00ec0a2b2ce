// Schedule evaluation costs: a cached lookup in a full per-thread cache (the
// WebSocket status check and the tab list ask this often), a cold evaluation,
// and a parse.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "schedule/opening_hours.h"
#include "schedule/schedule.h"

namespace {

using quorvane::model::TabSchedule;
using namespace quorvane::schedule;

// Runs f n times with the loop index, so callers can vary the input each call, and returns the
// mean steady-clock time per call in nanoseconds.
template <class F>
double ns_per_op(int n, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

}  // namespace

int main() {
  const UtcInstant at = date::sys_days{date::year{2026} / 1 / 14} + std::chrono::hours{12};
  std::vector<TabSchedule> full;
  // The 64 schedules are distinct: i below 50 gives UTC closing minutes 10 to 59 (i = 3 gives
  // "Mo-Fr 09:00-17:13"), and i 50 to 63 repeat minutes 10 to 23 under Europe/Paris.
  for (int i = 0; i < 64; ++i) full.push_back({"Mo-Fr 09:00-17:" + std::to_string(10 + i % 50), i < 50 ? "UTC" : "Europe/Paris"});
  // Evaluates each entry once before timing, so the timed loop measures lookups of entries already
  // evaluated.
  for (const TabSchedule& s : full) (void)schedule_state_at(s, at);
  // Writing results to a volatile keeps the compiler from dropping the timed calls.
  volatile bool sink = false;
  // Walks the entries in reverse order, from 63 down to 0.
  const double hit = ns_per_op(1'000'000, [&](int i) { sink = schedule_state_at(full[63 - i % 64], at).open; });
  std::printf("cached schedule_state (64 entries): %.1f ns\n", hit);

  const TabSchedule paris{"Mo-Fr 09:00-12:00,13:00-18:00; Sa 10:00-14:00; PH off", "Europe/Paris"};
  const double cold = ns_per_op(20'000, [&](int i) {
    // Steps of 37 minutes reach about 514 days over 20,000 calls and shift the minute of the hour,
    // so instants rarely repeat.
    sink = schedule_is_open(paris, at + std::chrono::minutes{i * 37});
    sink = schedule_next_change(paris, at + std::chrono::minutes{i * 37}).has_value();
  });
  std::printf("uncached open + next change (Europe/Paris): %.1f ns\n", cold);

  const double parse = ns_per_op(100'000, [&](int) {
    sink = OpeningHours::parse("Mo-Fr 09:00-12:00,13:00-18:00; Sa 10:00-14:00; Dec 24-26 off").ok();
  });
  std::printf("parse: %.1f ns\n", parse);
  (void)sink;
  return 0;
}
