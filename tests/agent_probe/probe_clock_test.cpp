#include "agent_probe/probe_clock.h"

#include <gtest/gtest.h>

namespace quorvane::agent_probe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProbeClock, FirstPassIsFullAndPrimes) {
  ProbeClock c;
  EXPECT_FALSE(c.primed());
  const Instant t0{seconds(1000)};
  const ProbePass p = c.begin_pass(t0);
  EXPECT_TRUE(p.due);
  EXPECT_TRUE(p.full);
  EXPECT_TRUE(c.primed());
}

TEST(ProbeClock, EveryTwoWholeSecondsAndFullEveryThirty) {
  ProbeClock c;
  const Instant t0{seconds(1000)};
  c.begin_pass(t0);
  EXPECT_FALSE(c.begin_pass(t0 + milliseconds(1999)).due);
  const ProbePass p2 = c.begin_pass(t0 + seconds(2));
  EXPECT_TRUE(p2.due);
  EXPECT_FALSE(p2.full);
  EXPECT_FALSE(c.begin_pass(t0 + milliseconds(3999)).due);
  // 30 s after the last full pass; the probe timer is due as well.
  const ProbePass p3 = c.begin_pass(t0 + seconds(30));
  EXPECT_TRUE(p3.due);
  EXPECT_TRUE(p3.full);
  // A clock that went back is not due.
  EXPECT_FALSE(c.begin_pass(t0).due);
}

TEST(ProbeClock, FullTimerOnlyMovesOnDuePasses) {
  ProbeClock c;
  const Instant t0{seconds(1000)};
  c.begin_pass(t0);
  c.begin_pass(t0 + seconds(29));
  // 30 s since the full pass, but only 1 s since the last pass: not due.
  EXPECT_FALSE(c.begin_pass(t0 + seconds(30)).due);
  const ProbePass p = c.begin_pass(t0 + seconds(31));
  EXPECT_TRUE(p.due);
  EXPECT_TRUE(p.full);
}

}  // namespace
}  // namespace quorvane::agent_probe
