// What waits for one tab, held per tab within a bound until the last copy
// of its hold is gone.
#include "daemon_state/tab_holds.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace {

using quorvane::daemon_state::TabHold;
using quorvane::daemon_state::TabHolds;

TEST(TabHolds, EachTabIsBoundedWithWhatWaitsElsewhereUntilItsHoldsAreGone) {
  auto holds = std::make_shared<TabHolds>(10);
  std::vector<TabHold> kept;
  struct Step {
    const char* what;
    const char* tab;
    std::uint64_t amount;
    std::uint64_t also_waiting;
    bool taken;
  };
  const Step steps[] = {
      {"within the bound", "a", 6, 0, true},
      {"what waits elsewhere counts", "a", 2, 3, false},
      {"up to the bound exactly", "a", 4, 0, true},
      {"nothing more", "a", 1, 0, false},
      {"nothing at all once over", "a", 0, 1, false},
      {"another tab has its own", "b", 10, 0, true},
      {"no sum wraps", "c", std::numeric_limits<std::uint64_t>::max(), 1, false},
      {"nor here", "c", 1, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const Step& s : steps) {
    std::optional<TabHold> hold = holds->take(s.tab, s.amount, s.also_waiting);
    EXPECT_EQ(hold.has_value(), s.taken) << s.what;
    if (hold) kept.push_back(*hold);
  }
  EXPECT_EQ(holds->held("a"), 10u);
  EXPECT_EQ(holds->held("b"), 10u);
  EXPECT_EQ(holds->held("c"), 0u);

  // A copy (a request carried on) keeps the amount held; the last one gone
  // gives it back.
  std::optional<TabHold> copy = kept[0];
  kept.erase(kept.begin());
  EXPECT_EQ(holds->held("a"), 10u);
  copy.reset();
  EXPECT_EQ(holds->held("a"), 4u);
  EXPECT_TRUE(holds->take("a", 6).has_value());
  kept.clear();
  EXPECT_EQ(holds->held("a"), 0u);
  EXPECT_EQ(holds->held("b"), 0u);
}

}  // namespace
