/*
 * Drives PowerSampler through SamplerRig, a fixture tree of /proc, powercap and power_supply whose
 * fake clock moves only through the sleep hook or advance. Each test stages counters, calls wait
 * and cycle, and reads back the per-tab PowerReading list and the battery cell. A cycle compares
 * with the previous sample. A tab's CPU percent is its process tree's tick delta over the
 * machine's tick delta, times the CPU count, times 100. Its watts are that tick share of the
 * package energy delta over the elapsed time.
 */
#include "power/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sampler_fixture.h"

namespace quorvane::power {
namespace {

using namespace std::chrono_literals;
using testing::SamplerRig;

// Used as the bridge bound when no range file exists, and as an absurd tick jump.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PowerSampler, FirstCycleGivesEveryTabNoWattsAndZeroCpu) {
  SamplerRig rig;
  rig.energy(5'000'000);
  rig.stat(1000);
  rig.process(10, 40);
  rig.process(20, 70);
  rig.pids({10, 20});
  PowerSampler s(rig.cells, rig.env());
  // The energy file alone makes the meter available; this rig writes no range file.
  EXPECT_TRUE(s.meter().available);
  // 2 matches the two per-CPU lines in the rig's /proc/stat.
  EXPECT_EQ(s.cpus(), 2u);
  s.wait();
  s.cycle();
  // The first cycle has no previous sample, so every tab gets zero CPU and no watts.
  EXPECT_EQ(rig.readings(), (std::vector<PowerReading>{{std::nullopt, 0.0}, {std::nullopt, 0.0}}));
}

TEST(PowerSampler, SharesOfAllCpuTimeAndOfThePackagePower) {
  SamplerRig rig;
  rig.range(1'000'000'000);
  rig.energy(5'000'000);
  rig.stat(1000);
  // Tab 10's ticks include those of its child 11.
  rig.process(10, 0, "11");
  rig.process(11, 0);
  rig.process(20, 50);
  rig.pids({10, 20});
  PowerSampler s(rig.cells, rig.env());
  s.wait();
  s.cycle();

  rig.energy(15'000'000);  // 10 J in 2 s: 5 W
  rig.stat(1200);          // 200 ticks passed on the machine
  rig.process(10, 30, "11");
  rig.process(11, 70);     // a child's ticks count for its tab
  rig.process(20, 40);     // went backwards (another process now): 0
  s.wait();
  s.cycle();
  const auto r = rig.readings();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_DOUBLE_EQ(r[0].cpu_percent, 100.0);  // half the time of a two-CPU machine
  ASSERT_TRUE(r[0].watts);
  // 5 W times the tab's tick share: (30 + 70) / 200 = 0.5 gives 2.5 W.
  EXPECT_DOUBLE_EQ(*r[0].watts, 2.5);
  // The backwards tick delta counts as zero, which gives zero CPU and zero watts.
  EXPECT_EQ(r[1], (PowerReading{0.0, 0.0}));
}

TEST(PowerSampler, WrappedCounterIsBridgedWithThePackageRange) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> range;
    std::uint64_t before, after;
    double joules;
  };
  // Known range: (1,000,000,000 − 990,000,000) + 10,000,000 µJ = 20 J. Unknown range bridges
  // through the 64-bit maximum instead. With a range below the earlier reading, only the new
  // reading (8,000,000 µJ) counts.
  const Case cases[] = {
      {"known range", 1'000'000'000, 990'000'000, 10'000'000, 20.0},
      {"unknown range", std::nullopt, 990'000'000, 10'000'000,
       static_cast<double>(kMax - 990'000'000 + 10'000'000) / 1e6},
      {"reading above the range", 1'000, 9'000'000, 8'000'000, 8.0},
      {"no wrap", 1'000'000'000, 10'000'000, 30'000'000, 20.0},
  };
  for (const auto& c : cases) {
    SamplerRig rig;
    if (c.range) rig.range(*c.range);
    rig.energy(c.before);
    rig.stat(100);
    rig.process(10, 0);
    rig.pids({10});
    PowerSampler s(rig.cells, rig.env());
    s.wait();
    s.cycle();
    rig.energy(c.after);
    rig.stat(200);
    rig.process(10, 100);  // the whole machine's time: the whole package power
    s.wait();
    s.cycle();
    const auto r = rig.readings();
    ASSERT_EQ(r.size(), 1u) << c.what;
    ASSERT_TRUE(r[0].watts) << c.what;
    // Divided by 2 because each wait sleeps the fake clock forward 2 s.
    EXPECT_DOUBLE_EQ(*r[0].watts, c.joules / 2.0) << c.what;
  }
}

TEST(PowerSampler, WithoutRaplCpuIsStillComputedAndWattsAreAbsent) {
  SamplerRig rig;
  rig.stat(1000);
  rig.process(10, 0);
  rig.pids({10});
  PowerSampler s(rig.cells, rig.env());
  // No energy file: the meter is unavailable, yet CPU percent is still computed.
  EXPECT_FALSE(s.meter().available);
  s.wait();
  s.cycle();
  rig.stat(1400);
  rig.process(10, 100);
  s.wait();
  s.cycle();
  // 100 of 400 machine ticks on two CPUs: 0.25 × 2 × 100 = 50%.
  EXPECT_EQ(rig.readings(), (std::vector<PowerReading>{{std::nullopt, 50.0}}));
}

TEST(PowerSampler, NoElapsedTimeGivesZeroWattsAndFiniteFigures) {
  SamplerRig rig;
  rig.energy(1'000'000);
  rig.stat(1000);
  rig.process(10, 0);
  rig.pids({10});
  PowerSampler s(rig.cells, rig.env());
  s.cycle();  // no wait: the clock has not moved
  rig.energy(9'000'000);
  rig.stat(1000);         // nor have the machine's ticks: d_total is raised to 1
  rig.process(10, kMax);  // an absurd jump stays a finite number
  s.cycle();
  const auto r = rig.readings();
  ASSERT_EQ(r.size(), 1u);
  // No time has passed, so watts is 0 rather than a division by zero.
  EXPECT_EQ(r[0].watts, 0.0);
  // Even a kMax tick delta over a denominator of 1 stays finite.
  EXPECT_TRUE(std::isfinite(r[0].cpu_percent));
  EXPECT_GT(r[0].cpu_percent, 0.0);
}

TEST(PowerSampler, GrowingListGetsItsNewTabOneCycleLater) {
  SamplerRig rig;
  rig.stat(1000);
  for (std::uint32_t pid : {10u, 20u, 30u}) rig.process(pid, 0);
  rig.pids({10, 20});
  PowerSampler s(rig.cells, rig.env());
  s.wait();
  s.cycle();
  rig.pids({10, 20, 30});
  rig.stat(1100);
  rig.process(30, 10);
  s.wait();
  s.cycle();
  // Tab 30 has no previous sample in this cycle, so the readings keep their old length.
  EXPECT_EQ(rig.readings().size(), 2u);
  rig.stat(1200);
  rig.process(30, 20);
  s.wait();
  s.cycle();
  const auto r = rig.readings();
  ASSERT_EQ(r.size(), 3u);
  // 10 of 100 machine ticks on two CPUs: 0.1 × 2 × 100 = 20%.
  EXPECT_DOUBLE_EQ(r[2].cpu_percent, 20.0);
}

TEST(PowerSampler, EmptyListKeepsTheReadingsAndThePreviousSample) {
  SamplerRig rig;
  rig.stat(1000);
  rig.process(10, 0);
  rig.pids({10});
  PowerSampler s(rig.cells, rig.env());
  s.wait();
  s.cycle();
  rig.stat(1100);
  rig.process(10, 50);
  s.wait();
  s.cycle();
  // 50 of 100 ticks on two CPUs gives 100%.
  const std::vector<PowerReading> kept{{std::nullopt, 100.0}};
  EXPECT_EQ(rig.readings(), kept);

  rig.pids({});
  std::filesystem::remove(rig.root() / "proc/stat");  // not read while no tab is listed
  s.wait();
  s.cycle();
  // A cycle with no tabs leaves the readings untouched.
  EXPECT_EQ(rig.readings(), kept);

  rig.pids({10});
  rig.stat(1300);
  rig.process(10, 150);
  s.wait();
  s.cycle();
  // Against the kept sample, tab 10 gained 100 ticks and the machine 200, which again gives 100%.
  EXPECT_EQ(rig.readings(), kept);  // compared with the sample before the empty cycle
}

TEST(PowerSampler, BatteryOnlyWhileDischarging) {
  struct Case {
    const char* status;
    const char* capacity;  // nullptr: no capacity file
    std::optional<std::uint8_t> battery;
  };
  // Only a Discharging status with a capacity that parses as a number from 0 to 100 is reported.
  // Padded status text and a "+100" capacity are accepted, while 300, text and a missing capacity
  // file give nullopt.
  const Case cases[] = {
      {"Charging\n", "87\n", std::nullopt},
      {"Full\n", "100\n", std::nullopt},
      {"Discharging\n", "87\n", 87},
      {" Discharging \n", "+100\n", 100},
      {"Discharging\n", "300\n", std::nullopt},
      {"Discharging\n", "abc\n", std::nullopt},
      {"Discharging\n", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SamplerRig rig;
    rig.write("supply/AC/online", "0\n");
    rig.write("supply/AC/status", "Discharging\n");  // not a battery
    rig.write("supply/BAT0/status", c.status);
    if (c.capacity) rig.write("supply/BAT0/capacity", c.capacity);
    // The cell starts at 1, so every case shows that the cycle overwrites it, including with
    // nullopt.
    rig.cells.battery->with([](BatteryPercent& b) { b = 1; });
    PowerSampler s(rig.cells, rig.env());
    s.cycle();  // written even while no tab is listed
    EXPECT_EQ(rig.cells.battery->snapshot(), c.battery) << c.status << " " << (c.capacity ? c.capacity : "-");
  }
}

TEST(PowerSampler, SecondBatteryDischargingIsFound) {
  SamplerRig rig;
  rig.write("supply/BAT0/status", "Charging\n");
  rig.write("supply/BAT0/capacity", "40\n");
  rig.write("supply/BAT1/status", "Discharging\n");
  rig.write("supply/BAT1/capacity", "87\n");
  // The charging BAT0 does not hide the discharging BAT1.
  EXPECT_EQ(read_battery(rig.root() / "supply"), 87);
  // A missing directory gives nullopt rather than an error.
  EXPECT_EQ(read_battery(rig.root() / "no-such-dir"), std::nullopt);
}

TEST(PowerSampler, WaitsLongerWhileIdle) {
  SamplerRig rig;
  PowerSampler s(rig.cells, rig.env());
  s.wait();
  // In fast mode a wait is one 2 s sleep.
  EXPECT_EQ(*rig.sleeps_, (std::vector<std::chrono::nanoseconds>{2s}));

  rig.sleeps_->clear();
  rig.cells.fast_mode->store(false);
  s.wait();
  // Idle, a wait is five 2 s sleeps, 10 s in all, taken one step at a time.
  EXPECT_EQ(*rig.sleeps_, (std::vector<std::chrono::nanoseconds>(5, 2s)));

  // Activity during an idle wait ends it at the next step.
  rig.sleeps_->clear();
  auto env = rig.env();
  auto inner = env.sleep;
  int calls = 0;
  // Wraps the rig's sleep so that fast mode turns on during the second step.
  env.sleep = [&](std::chrono::nanoseconds d) {
    inner(d);
    if (++calls == 2) rig.cells.fast_mode->store(true);
  };
  rig.cells.fast_mode->store(false);
  PowerSampler waking(rig.cells, env);
  waking.wait();
  // The wait stops after the step in which fast mode was set.
  EXPECT_EQ(rig.sleeps_->size(), 2u);
}

}  // namespace
}  // namespace quorvane::power
