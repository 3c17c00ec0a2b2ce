// The HTTP/2 body ledger: what a stream's body holds, counts and owes the
// peer's flow control, on a small budget of its own.
#include "api_http/h2_body_ledger.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::api_http {
namespace {

using C = CredentialClass;

// 1000 bytes in all; 100 for strangers, 500 with at most a read-only
// credential.
constexpr ReplyBudgetLimits kSmall{1000, 100, 500};

struct Fixture {
  ReplyBudget budget{kSmall};
  int room_again = 0;
  H2BodyLedger ledger{budget, [this] { ++room_again; }};
};

H2StreamBody body_with_cap(std::uint64_t cap, C counted_as = C::None) {
  H2StreamBody b;
  b.cap = cap;
  b.counted_as = counted_as;
  return b;
}

TEST(H2BodyLedger, UnreadBytesCountAndAreAcknowledgedOnlyWhenTaken) {
  Fixture f;
  H2StreamBody b = body_with_cap(10'000);
  EXPECT_EQ(f.ledger.receive(b, std::string(60, 'a')), 0u);
  EXPECT_EQ(f.budget.used(C::None), 60u);
  EXPECT_EQ(b.unacknowledged, 60u);

  char room[50];
  const H2BodyLedger::Handed handed = f.ledger.hand_out(b, room, sizeof room);
  EXPECT_EQ(handed.bytes, 50u);
  EXPECT_EQ(handed.acknowledge, 50u);
  EXPECT_EQ(b.taken, 50u);
  EXPECT_EQ(b.bytes.size(), 10u);
  EXPECT_EQ(f.budget.used(C::None), 10u);
  EXPECT_EQ(b.unacknowledged, 10u);

  // Dropped: nothing counts any more and the rest is owed to the peer.
  EXPECT_EQ(f.ledger.drop(b), 10u);
  EXPECT_EQ(f.budget.used(), 0u);
  EXPECT_TRUE(b.bytes.empty());
}

TEST(H2BodyLedger, BytesWithoutRoomPauseReadingUntilSettled) {
  struct Case {
    const char* name;
    // What settles the waiting bytes.
    void (*settle)(Fixture&, H2StreamBody&);
    std::size_t counted_after;  // what still counts in the budget
  };
  const Case cases[] = {
      {"kept", [](Fixture& f, H2StreamBody& b) { f.ledger.keep(b); }, 0},
      {"dropped", [](Fixture& f, H2StreamBody& b) { (void)f.ledger.drop(b); }, 0},
      {"closed", [](Fixture& f, H2StreamBody& b) { (void)f.ledger.closed(b); }, 0},
      {"judged into a class with room", [](Fixture& f, H2StreamBody& b) { f.ledger.judged(b, C::Full); }, 150},
      {"taken by the front end",
       [](Fixture& f, H2StreamBody& b) {
         char room[200];
         EXPECT_EQ(f.ledger.hand_out(b, room, sizeof room).bytes, 150u);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    H2StreamBody b = body_with_cap(10'000);
    (void)f.ledger.receive(b, std::string(90, 'a'));
    EXPECT_FALSE(f.ledger.reading_paused());
    // The strangers' share has no room for 60 more: kept all the same, and
    // the connection reads no more.
    (void)f.ledger.receive(b, std::string(60, 'b'));
    EXPECT_EQ(b.bytes.size(), 150u);
    EXPECT_EQ(b.counted, 90u);
    EXPECT_EQ(b.waiting, 60u);
    EXPECT_TRUE(f.ledger.reading_paused());
    c.settle(f, b);
    EXPECT_FALSE(f.ledger.reading_paused());
    EXPECT_EQ(f.room_again, 1);
    EXPECT_EQ(b.waiting, 0u);
    EXPECT_EQ(f.budget.used(), c.counted_after);
  }
}

TEST(H2BodyLedger, JudgedIntoAClassWithoutRoomStaysWhereItCounts) {
  Fixture f;
  H2StreamBody b = body_with_cap(10'000);
  (void)f.ledger.receive(b, std::string(80, 'a'));
  ASSERT_TRUE(f.budget.try_reserve(C::ReadOnly, 400));
  // Read-only has 20 left, not 80: the bytes stay counted as a stranger's.
  f.ledger.judged(b, C::ReadOnly);
  EXPECT_EQ(b.counted_as, C::None);
  EXPECT_EQ(f.budget.used(C::None), 80u);
  f.ledger.judged(b, C::Full);
  EXPECT_EQ(b.counted_as, C::Full);
  EXPECT_EQ(f.budget.used(C::None), 0u);
  EXPECT_EQ(f.budget.used(C::Full), 80u);
}

TEST(H2BodyLedger, OverTheCapNothingIsKeptAndEverythingIsAcknowledged) {
  Fixture f;
  H2StreamBody b = body_with_cap(100);
  EXPECT_EQ(f.ledger.receive(b, std::string(70, 'a')), 0u);
  EXPECT_FALSE(b.exceeds(100));
  EXPECT_EQ(f.ledger.receive(b, std::string(31, 'b')), 101u);
  EXPECT_TRUE(b.over_cap);
  EXPECT_TRUE(b.exceeds(100));
  EXPECT_TRUE(b.bytes.empty());
  EXPECT_EQ(b.unacknowledged, 0u);
  EXPECT_EQ(f.budget.used(), 0u);
}

TEST(H2BodyLedger, AKeptOrWhollyReadBodyCountsNothingHere) {
  Fixture f;
  H2StreamBody b = body_with_cap(10'000);
  f.ledger.keep(b);
  b.reading = true;
  // Read whole: acknowledged at once, and covered by the reader's own
  // reservation.
  EXPECT_EQ(f.ledger.receive(b, std::string(300, 'a')), 300u);
  EXPECT_EQ(f.budget.used(), 0u);
  EXPECT_FALSE(f.ledger.reading_paused());
  b.done = true;
  EXPECT_FALSE(b.complete());
  char room[300];
  const H2BodyLedger::Handed handed = f.ledger.hand_out(b, room, sizeof room);
  EXPECT_EQ(handed.bytes, 300u);
  EXPECT_EQ(handed.acknowledge, 0u);
  EXPECT_TRUE(b.complete());
  EXPECT_EQ(b.received(), 300u);
}

}  // namespace
}  // namespace quorvane::api_http
