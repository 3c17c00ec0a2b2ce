// The power sampler: every 2 s while the daemon is active (up to 10 s while
// it is idle) it stores the battery level and, for every tab, the share of
// all CPU time its process tree used since the previous cycle, as
// cpu_percent and as a share of the package power in watts.
//
// Attribution: a tab's watts are the package power times its ticks over the
// sum of every column of the aggregate /proc/stat line (idle included), so
// the tabs' watts add up to at most the package power. Readings match the
// previous sample by position only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pelmory/cpu.h"
#include "pelmory/energy.h"
#include "power/battery.h"
#include "power/cells.h"

namespace quorvane::power {

inline constexpr std::string_view kLogTarget = "quorvane::power";
inline constexpr std::string_view kStartLine = "power monitor: {} CPUs, RAPL {}";
inline constexpr std::string_view kRaplAvailable = "available";
inline constexpr std::string_view kRaplUnavailable = "unavailable";

// One wait step, and how many more steps an idle daemon waits.
inline constexpr std::chrono::seconds kWaitStep{2};
inline constexpr int kIdleExtraSteps = 4;

using Instant = std::chrono::steady_clock::time_point;

// The platform as the sampler touches it; tests replace the roots and the
// clock.
struct SamplerEnv {
  std::filesystem::path proc_root{pelmory::kProcRoot};
  std::filesystem::path powercap_root{pelmory::kPowercapRoot};
  std::filesystem::path power_supply_root{kPowerSupplyRoot};
  // A monotonic clock.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // Sleeps the whole duration (a sleep cut short by a signal sleeps the rest).
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The live system's paths, clock and sleep.
SamplerEnv live_sampler_env();

class PowerSampler {
 public:
  // Builds the meter, counts the CPUs, logs the start line and sets the
  // clock mark.
  PowerSampler(PowerCells cells, SamplerEnv env);

  // Sleeps 2 s, then 2 s more while fast_mode is false, at most four more
  // times.
  void wait();
  // One measurement: battery, then the readings of the tabs listed now.
  void cycle();

  const pelmory::EnergyMeter& meter() const { return meter_; }
  std::uint64_t cpus() const { return cpus_; }

 private:
  struct Sample {
    std::uint64_t total_ticks = 0;
    std::vector<std::uint64_t> tree_ticks;
    std::optional<std::uint64_t> energy_uj;
    std::size_t tabs = 0;
  };

  // Package power over the interval, in watts; 0 without two readings or
  // without elapsed time.
  double package_watts(const Sample& now, double dt) const;

  PowerCells cells_;
  SamplerEnv env_;
  pelmory::EnergyMeter meter_;
  std::uint64_t cpus_ = 1;
  Instant mark_;
  std::optional<Sample> previous_;
};

// The thread body: never returns. A failed cycle is logged and the next one
// runs on time.
[[noreturn]] void power_monitor_loop(PowerCells cells, SamplerEnv env = live_sampler_env());

// Starts power_monitor_loop on an unnamed, detached thread. A thread that
// cannot start is logged and power metering stays off.
void start_power_sampler(PowerCells cells);

}  // namespace quorvane::power
