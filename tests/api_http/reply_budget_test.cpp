// The daemon-wide reply budget: shares by credential class, refusal once a
// limit is reached, and which holder is closed to make room.
#include "api_http/reply_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api_http/request_credential.h"

namespace quorvane::api_http {
namespace {

using C = CredentialClass;

// 1000 bytes in all; 100 for clients without a credential, 500 for those
// with at most a read-only one.
constexpr ReplyBudgetLimits kSmall{1000, 100, 500};

struct ClassCase {
  const char* name;
  C cls;
  std::size_t fits;  // the most one reservation of the class may take alone
};

TEST(ReplyBudget, EachClassStopsAtItsShare) {
  const ClassCase cases[] = {
      {"none", C::None, 100},
      {"read-only", C::ReadOnly, 500},
      {"full", C::Full, 1000},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(kSmall);
    EXPECT_EQ(budget.available(c.cls), c.fits);
    EXPECT_FALSE(budget.try_reserve(c.cls, c.fits + 1));
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(budget.try_reserve(c.cls, c.fits));
    EXPECT_FALSE(budget.try_reserve(c.cls, 1));
    budget.release(c.cls, c.fits);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(budget.try_reserve(c.cls, 1));
  }
}

TEST(ReplyBudget, StrangersNeverStarveAuthenticatedClients) {
  ReplyBudget budget(kSmall);
  // Strangers and read-only clients take all they may ...
  while (budget.try_reserve(C::None, 10)) {
  }
  while (budget.try_reserve(C::ReadOnly, 10)) {
  }
  EXPECT_EQ(budget.used(C::None), 100u);
  EXPECT_EQ(budget.used(C::None) + budget.used(C::ReadOnly), 500u);
  // ... and a full credential still finds the rest.
  EXPECT_EQ(budget.available(C::Full), 500u);
  EXPECT_TRUE(budget.try_reserve(C::Full, 500));
  EXPECT_FALSE(budget.try_reserve(C::Full, 1));
  // A full credential that takes the room leaves strangers none either.
  budget.release(C::None, 100);
  EXPECT_TRUE(budget.try_reserve(C::Full, 100));
  EXPECT_EQ(budget.available(C::None), 0u);
  EXPECT_EQ(budget.pressure(), BudgetPressure::Full);
}

TEST(ReplyBudget, ConcurrentReservationsNeverPassTheLimit) {
  ReplyBudget budget(ReplyBudgetLimits{100000, 100000, 100000});
  std::vector<std::thread> threads;
  std::atomic<std::size_t> granted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (budget.try_reserve(C::Full, 7)) {
          granted += 7;
          if (i % 3 == 0) {
            budget.release(C::Full, 7);
            granted -= 7;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(budget.used(), 100000u);
  EXPECT_EQ(budget.used(), granted.load());
}

// A holder whose close request is only recorded.
struct Recorded {
  int closes = 0;
};

std::function<void()> record(Recorded& r) {
  return [&r] { ++r.closes; };
}

// Makes every holder "without progress" as far as the budget can tell.
void wait_out_grace() { std::this_thread::sleep_for(kNoProgressGrace + std::chrono::milliseconds(50)); }

TEST(ReplyBudget, RefusalClosesTheHolderWithoutProgressThatHoldsTheMost) {
  ReplyBudget budget(kSmall);
  Recorded small_r, big_r, moving_r, asking_r;
  ReplyHolder small(budget, record(small_r));
  ReplyHolder big(budget, record(big_r));
  ReplyHolder moving(budget, record(moving_r));
  ReplyHolder asking(budget, record(asking_r));
  ASSERT_TRUE(small.try_reserve(C::Full, 100));
  ASSERT_TRUE(big.try_reserve(C::Full, 300));
  ASSERT_TRUE(moving.try_reserve(C::Full, 500));
  wait_out_grace();
  // The largest holder still makes progress: it is spared.
  moving.progress();
  ASSERT_TRUE(asking.try_reserve(C::Full, 100));
  EXPECT_FALSE(asking.try_reserve(C::Full, 100));
  EXPECT_EQ(big_r.closes, 1);
  EXPECT_EQ(small_r.closes + moving_r.closes + asking_r.closes, 0);
  // The holder chosen is closing: the next refusal picks another one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(asking.try_reserve(C::Full, 100));
  EXPECT_EQ(big_r.closes, 1);
  EXPECT_EQ(small_r.closes, 1);
  EXPECT_EQ(moving_r.closes + asking_r.closes, 0);
}

// A holder picked to be closed that proved, on its own thread, to make
// progress after all is spared: its progress is noted, and it may be picked
// again once it goes without for the grace.
TEST(ReplyBudget, ASparedHolderMayBePickedAgain) {
  ReplyBudget budget(kSmall);
  Recorded held_r, asking_r;
  ReplyHolder held(budget, record(held_r));
  ReplyHolder asking(budget, record(asking_r));
  ASSERT_TRUE(held.try_reserve(C::Full, 900));
  wait_out_grace();
  EXPECT_FALSE(asking.try_reserve(C::Full, 200));
  ASSERT_EQ(held_r.closes, 1);
  held.spared();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(asking.try_reserve(C::Full, 200));
  EXPECT_EQ(held_r.closes, 1) << "spared with its progress noted";
  wait_out_grace();
  EXPECT_FALSE(asking.try_reserve(C::Full, 200));
  EXPECT_EQ(held_r.closes, 2);
  EXPECT_EQ(asking_r.closes, 0);
}

TEST(ReplyBudget, StrangersRefusedCloseOnlyStrangers) {
  ReplyBudget budget(kSmall);
  Recorded stranger_r, owner_r, asking_r;
  ReplyHolder stranger(budget, record(stranger_r));
  ReplyHolder owner(budget, record(owner_r));
  ReplyHolder asking(budget, record(asking_r));
  ASSERT_TRUE(stranger.try_reserve(C::None, 60));
  ASSERT_TRUE(owner.try_reserve(C::Full, 400));
  ASSERT_TRUE(asking.try_reserve(C::None, 40));
  wait_out_grace();
  // The strangers' share is full: the stranger holding the most is closed,
  // not the owner holding more in a class of its own.
  EXPECT_FALSE(asking.try_reserve(C::None, 1));
  EXPECT_EQ(stranger_r.closes, 1);
  EXPECT_EQ(owner_r.closes, 0);
  EXPECT_EQ(asking_r.closes, 0);
}

TEST(ReplyBudget, HolderGivesBackWhatItHoldsWhenDestroyed) {
  ReplyBudget budget(kSmall);
  {
    Recorded r;
    ReplyHolder h(budget, record(r));
    ASSERT_TRUE(h.try_reserve(C::None, 50));
    ASSERT_TRUE(h.try_reserve(C::Full, 200));
    h.release(C::Full, 50);
    EXPECT_EQ(h.held(), 200u);
    EXPECT_EQ(budget.holders(), 1u);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.holders(), 0u);
}

TEST(ReplyBudget, MemoryReturnIsDueOnceWhenABurstEnds) {
  constexpr std::size_t kMiB = 1024 * 1024;
  ReplyBudget budget(ReplyBudgetLimits{256 * kMiB, 256 * kMiB, 256 * kMiB});
  EXPECT_FALSE(budget.take_memory_return_due());  // no burst yet
  ASSERT_TRUE(budget.try_reserve(C::None, 64 * kMiB));
  EXPECT_FALSE(budget.burst_ended());
  EXPECT_FALSE(budget.take_memory_return_due());  // still under way
  budget.release(C::None, 63 * kMiB);
  EXPECT_TRUE(budget.burst_ended());
  EXPECT_TRUE(budget.take_memory_return_due());
  EXPECT_FALSE(budget.burst_ended());  // the next burst is measured from here
  EXPECT_FALSE(budget.take_memory_return_due());  // once per burst
}

TEST(RequestCredential, ClaimedClassFromTheHead) {
  struct Case {
    const char* name;
    HeaderList headers;
    const char* target;
    C expected;
  };
  const Case cases[] = {
      {"no token", {}, "/tabs", C::None},
      {"master bearer", {{"authorization", "Bearer sekrit"}}, "/tabs", C::Full},
      {"bearer any case", {{"authorization", "bEARER sekrit"}}, "/tabs", C::Full},
      {"master query", {}, "/tabs?x=1&token=sekrit", C::Full},
      {"other token", {}, "/tabs/by-id/3/output?token=share", C::ReadOnly},
      {"wrong bearer", {{"authorization", "Bearer sekrit2"}}, "/tabs", C::ReadOnly},
      {"empty query token", {}, "/tabs?token=", C::None},
      {"key only as prefix", {}, "/tabs?xtoken=sekrit", C::None},
      {"the later header", {{"authorization", "Bearer x"}, {"authorization", "Bearer sekrit"}}, "/tabs", C::Full},
      {"the later header, other order", {{"authorization", "Bearer sekrit"}, {"authorization", "Bearer x"}}, "/tabs",
       C::ReadOnly},
      {"stream: query before header", {{"authorization", "Bearer sekrit"}}, "/tabs/0/ws?token=x", C::ReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontRequest r{"GET", c.target, c.headers};
    r.presented = read_credential(r.target, r.headers);
    EXPECT_EQ(claimed_credential(r, [] { return std::string("sekrit"); }), c.expected);
  }
  // Without a master token nothing is full.
  FrontRequest r{"GET", "/tabs?token=", {{"authorization", "Bearer x"}}};
  r.presented = read_credential(r.target, r.headers);
  EXPECT_EQ(claimed_credential(r, [] { return std::string(); }), C::ReadOnly);
  EXPECT_EQ(answered_credential(C::Full, 200), C::Full);
  EXPECT_EQ(answered_credential(C::ReadOnly, 401), C::None);
  EXPECT_EQ(answered_credential(C::ReadOnly, 403), C::ReadOnly);
}

}  // namespace
}  // namespace quorvane::api_http
