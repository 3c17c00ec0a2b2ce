// The sessions' lanes: seats by credential and kind of work, given on in
// the order asked, one lane never holding another.
#include "api_http/session_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::api_http {
namespace {

using Seat = SessionLanes::Seat;

// Seats granted to askers, in the order the grants came.
struct Granted {
  std::vector<std::optional<Seat>> seats;
  std::vector<int> order;
  SessionLanes::Grant to(int who) {
    if (seats.size() <= static_cast<std::size_t>(who)) seats.resize(static_cast<std::size_t>(who) + 1);
    return [this, who](Seat seat) {
      seats[static_cast<std::size_t>(who)] = std::move(seat);
      order.push_back(who);
    };
  }
  bool has(int who) const {
    return static_cast<std::size_t>(who) < seats.size() && seats[static_cast<std::size_t>(who)].has_value();
  }
  void give_back(int who) { seats[static_cast<std::size_t>(who)].reset(); }
};

// One lane's seats of one kind are taken up to its limit; further askers
// wait and get the seats given back, in the order they asked. Meanwhile
// another lane, and the other kind in the same lane, are granted at once.
TEST(SessionLanes, ALaneWaitsOnlyForItsOwnSeatsOfOneKind) {
  struct Case {
    const char* name;
    LaneWork kind;
    std::size_t limit;
  } cases[] = {
      {"replay", LaneWork::Replay, 2},
      {"live", LaneWork::Live, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t live = c.kind == LaneWork::Live ? c.limit : 1;
    const std::size_t replay = c.kind == LaneWork::Replay ? c.limit : 1;
    LaneLimits limits{live, replay, live + 2, replay + 2, 4};
    // Declared first, so that the lanes end first: seats given back at the
    // end then grant nothing.
    Granted g;
    SessionLanes lanes(limits);
    const int n = static_cast<int>(c.limit);
    for (int i = 0; i < n + 2; ++i) lanes.ask("ro:flood", c.kind, g.to(i));
    for (int i = 0; i < n; ++i) EXPECT_TRUE(g.has(i)) << i;
    EXPECT_FALSE(g.has(n));
    EXPECT_FALSE(g.has(n + 1));
    EXPECT_EQ(lanes.waiting("ro:flood", c.kind), 2u);

    // Another credential's lane, and the other kind of work in this lane.
    const LaneWork other_kind = c.kind == LaneWork::Live ? LaneWork::Replay : LaneWork::Live;
    lanes.ask("ro:other", c.kind, g.to(n + 2));
    lanes.ask("ro:flood", other_kind, g.to(n + 3));
    EXPECT_TRUE(g.has(n + 2));
    EXPECT_TRUE(g.has(n + 3));

    // A seat given back goes to the first in line, then the next.
    g.give_back(1);
    EXPECT_TRUE(g.has(n));
    EXPECT_FALSE(g.has(n + 1));
    g.give_back(0);
    EXPECT_TRUE(g.has(n + 1));
    EXPECT_EQ(lanes.held("ro:flood", c.kind), c.limit);
    EXPECT_EQ(lanes.waiting("ro:flood", c.kind), 0u);
    EXPECT_EQ(std::vector<int>(g.order.end() - 2, g.order.end()), (std::vector<int>{n, n + 1}));
  }
}

// A lane's replays go in the order their sessions came: a session whose
// replay began (its preview made) is served before sessions that came after
// it, however long they have waited; live work goes in the order asked.
TEST(SessionLanes, ReplaysGoInTheOrderTheirSessionsCame) {
  struct Case {
    const char* name;
    LaneWork kind;
    std::vector<int> expected;  // who is granted the seats given back, in turn
  } cases[] = {
      {"replay", LaneWork::Replay, {1, 2, 3}},
      {"live", LaneWork::Live, {2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Granted g;
    SessionLanes lanes(LaneLimits{1, 1, 2, 2, 2});
    // Session 1 holds the seat; sessions 2 and 3 ask, then session 1 asks
    // again (its next piece of work).
    lanes.ask("ro:flood", c.kind, g.to(0), 1);
    ASSERT_TRUE(g.has(0));
    lanes.ask("ro:flood", c.kind, g.to(2), 2);
    lanes.ask("ro:flood", c.kind, g.to(3), 3);
    lanes.ask("ro:flood", c.kind, g.to(1), 1);
    std::vector<int> got;
    for (int holder = 0; holder >= 0;) {
      g.give_back(holder);
      const std::size_t before = got.size();
      for (int who = 1; who <= 3; ++who) {
        if (g.has(who) && std::find(got.begin(), got.end(), who) == got.end()) got.push_back(who);
      }
      holder = got.size() > before ? got.back() : -1;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Seats are bounded in all lanes too. A seat given back goes to the waiting
// lane that holds the fewest seats of its kind: a lane that asks while the
// others fill every seat waits for the next seat only, never behind the
// queue of a lane that already holds seats.
TEST(SessionLanes, ASeatGivenBackGoesToTheLaneHoldingFewest) {
  Granted g;
  SessionLanes lanes(LaneLimits{2, 2, 3, 3, 4});
  // The flood's lane takes its two seats; a third of its askers waits.
  for (int i = 0; i < 4; ++i) lanes.ask("ro:flood", LaneWork::Replay, g.to(i));
  EXPECT_TRUE(g.has(0) && g.has(1));
  EXPECT_FALSE(g.has(2));
  // Another lane takes the last seat in all; a third lane waits.
  lanes.ask("ro:other", LaneWork::Replay, g.to(4));
  EXPECT_TRUE(g.has(4));
  lanes.ask("ro:third", LaneWork::Replay, g.to(5));
  EXPECT_FALSE(g.has(5));
  // The flood gives a seat back: it goes to the third lane, which holds
  // none, although the flood's askers came first.
  g.give_back(0);
  EXPECT_TRUE(g.has(5));
  EXPECT_FALSE(g.has(2));
  // The other lane gives its seat back: the flood (one held) and nobody
  // else waits, so its next asker takes it.
  g.give_back(4);
  EXPECT_TRUE(g.has(2));
  EXPECT_FALSE(g.has(3));
  // Live seats are apart from replays.
  lanes.ask("ro:flood", LaneWork::Live, g.to(6));
  EXPECT_TRUE(g.has(6));
}

// Seats given back empty the lane; a moved seat is given back once.
TEST(SessionLanes, SeatsAreGivenBackOnce) {
  Granted g;
  SessionLanes lanes(LaneLimits{1, 1, 1, 1, 2});
  lanes.ask("master", LaneWork::Replay, g.to(0));
  ASSERT_TRUE(g.has(0));
  Seat moved = std::move(*g.seats[0]);
  g.give_back(0);  // the moved-from seat gives nothing back
  EXPECT_EQ(lanes.held("master", LaneWork::Replay), 1u);
  moved.reset();
  moved.reset();
  EXPECT_EQ(lanes.held("master", LaneWork::Replay), 0u);
  lanes.ask("master", LaneWork::Replay, g.to(1));
  EXPECT_TRUE(g.has(1));
}

// At shutdown the grants still waiting are destroyed unrun; seats given
// back afterwards, and asks made then, change nothing.
TEST(SessionLanes, ShutdownDropsWaitingGrants) {
  Granted g;
  auto lanes = std::make_unique<SessionLanes>(LaneLimits{1, 1, 1, 1, 2});
  lanes->ask("master", LaneWork::Live, g.to(0));
  auto dropped = std::make_shared<int>(0);
  struct Witness {
    std::shared_ptr<int> count;
    ~Witness() {
      if (count) ++*count;
    }
  };
  auto witness = std::make_shared<Witness>();
  witness->count = dropped;
  bool ran = false;
  lanes->ask("master", LaneWork::Live, [w = std::move(witness), &ran](Seat) { ran = true; });
  lanes->shutdown();
  EXPECT_EQ(*dropped, 1);
  EXPECT_FALSE(ran);
  lanes->ask("master", LaneWork::Live, [&ran](Seat) { ran = true; });
  EXPECT_FALSE(ran);
  g.give_back(0);
  lanes.reset();
  // A seat that outlives its lanes is given back harmlessly.
  Granted h;
  SessionLanes other(LaneLimits{1, 1, 1, 1, 1});
  other.ask("m", LaneWork::Live, h.to(0));
  other.shutdown();
  h.give_back(0);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvane::api_http
