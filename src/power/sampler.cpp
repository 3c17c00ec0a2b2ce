/*
 * Runs the power sampler. Each cycle stores the battery level, snapshots the tab ids, and reads
 * the total CPU ticks, each tab's process-tree ticks and the package energy. It then turns the
 * difference from the previous sample into per-tab readings. The constructor sets the clock mark
 * that the first cycle measures from. previous_ holds the last sample, so readings need two cycles
 * with tabs. The loop runs forever on a detached thread and outlives failed cycles.
 */
#include "power/sampler.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "lib/log.h"
#include "pelmory/process.h"

namespace quorvane::power {
namespace {

constexpr double kMicrojoulesPerJoule = 1e6;
constexpr double kPercent = 100.0;
constexpr std::string_view kFailedCycle = "power: sampling cycle failed: {}";
constexpr std::string_view kThreadFailed = "power: sampler thread did not start: {}; power metering is off";

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Pins at the maximum instead of wrapping.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

SamplerEnv live_sampler_env() {
  SamplerEnv env;
  env.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

PowerSampler::PowerSampler(PowerCells cells, SamplerEnv env) : cells_(std::move(cells)), env_(std::move(env)) {
  meter_ = pelmory::energy_meter_new(false, env_.powercap_root);
  cpus_ = pelmory::count_cpus(env_.proc_root);
  QV_INFO(kLogTarget, kStartLine, cpus_, meter_.available ? kRaplAvailable : kRaplUnavailable);
  mark_ = env_.now();
}

void PowerSampler::wait() {
  env_.sleep(kWaitStep);
  // Adds up to kIdleExtraSteps steps while fast_mode is false: 2 s when active, 2 + 4×2 = 10 s
  // when idle. The flag is checked before each step, so new activity cuts the wait short.
  for (int i = 0; i < kIdleExtraSteps && !cells_.fast_mode->load(); ++i) env_.sleep(kWaitStep);
}

double PowerSampler::package_watts(const Sample& now, double dt) const {
  if (!previous_ || !previous_->energy_uj || !now.energy_uj) return 0.0;
  const std::uint64_t before = *previous_->energy_uj;
  const std::uint64_t after = *now.energy_uj;
  std::uint64_t delta = 0;
  if (after >= before) {
    delta = after - before;
  } else {
    // The counter wrapped at the package range.
    const std::uint64_t to_wrap = before > meter_.package_range_uj ? 0 : meter_.package_range_uj - before;
    // Counts up to the range, then from zero to the new reading. With range 1000, before 900 and
    // after 50, the delta is 100 + 50 = 150 µJ. A previous reading above the range counts nothing
    // before the wrap.
    delta = add_saturating(to_wrap, after);
  }
  if (!(dt > 0.0)) return 0.0;
  return finite_or_zero(static_cast<double>(delta) / kMicrojoulesPerJoule / dt);
}

void PowerSampler::cycle() {
  const std::optional<std::uint8_t> battery = read_battery(env_.power_supply_root);
  cells_.battery->with([&](BatteryPercent& cell) { cell = battery; });

  const std::vector<std::uint32_t> pids = cells_.tab_pids->snapshot();

  const Instant now = env_.now();
  const double dt = mark_ < now ? std::chrono::duration<double>(now - mark_).count() : 0.0;
  mark_ = now;

  // Without tabs, previous_ and the readings cell are left as they were.
  if (pids.empty()) return;

  Sample sample;
  sample.total_ticks = pelmory::total_cpu_ticks(env_.proc_root);
  sample.tree_ticks.reserve(pids.size());
  for (std::uint32_t pid : pids) sample.tree_ticks.push_back(pelmory::tree_cpu_ticks(pid, env_.proc_root));
  sample.energy_uj = pelmory::read_package_energy_uj(meter_);
  sample.tabs = pids.size();

  std::vector<PowerReading> readings;
  // The first sample has nothing to compare with, so each tab gets a zero reading without watts.
  if (!previous_) {
    readings.assign(pids.size(), PowerReading{});
  } else {
    // Elapsed all-CPU ticks, at least 1 so shares never divide by zero. A counter that went
    // backwards counts as 0, then 1.
    const std::uint64_t d_total = std::max<std::uint64_t>(
        sample.total_ticks >= previous_->total_ticks ? sample.total_ticks - previous_->total_ticks : 0, 1);
    const double watts = package_watts(sample, dt);
    // Tabs are matched by position, and only positions present in both samples get readings. With
    // 3 tabs before and 5 now, 3 readings are made.
    const std::size_t k = std::min(previous_->tabs, pids.size());
    readings.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t before = i < previous_->tree_ticks.size() ? previous_->tree_ticks[i] : 0;
      const std::uint64_t d_ticks = sample.tree_ticks[i] >= before ? sample.tree_ticks[i] - before : 0;
      // With 50 tree ticks of 400 total the share is 0.125. On 8 CPUs that gives cpu_percent 100
      // and an eighth of the package watts.
      const double share = static_cast<double>(d_ticks) / static_cast<double>(d_total);
      PowerReading r;
      if (meter_.available) r.watts = finite_or_zero(watts * share);
      r.cpu_percent = finite_or_zero(share * kPercent * static_cast<double>(cpus_));
      readings.push_back(r);
    }
  }
  cells_.tab_watts->with([&](std::vector<PowerReading>& cell) { cell = std::move(readings); });
  // The sample becomes the baseline only after its readings are published.
  previous_ = std::move(sample);
}

void power_monitor_loop(PowerCells cells, SamplerEnv env) {
  PowerSampler sampler(std::move(cells), std::move(env));
  for (;;) {
    sampler.wait();
    try {
      sampler.cycle();
    } catch (const std::exception& e) {
      QV_WARN(kLogTarget, kFailedCycle, e.what());
    }
  }
}

void start_power_sampler(PowerCells cells) {
  try {
    // A thread that cannot start throws std::system_error from the constructor. It is caught
    // below, and the daemon runs without metering.
    std::thread([cells = std::move(cells)]() mutable {
      try {
        power_monitor_loop(std::move(cells));
      } catch (const std::exception& e) {
        QV_WARN(kLogTarget, kFailedCycle, e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    QV_ERROR(kLogTarget, kThreadFailed, e.what());
  }
}

}  // namespace quorvane::power
