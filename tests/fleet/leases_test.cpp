/*
 * Exercises the claim rules: checking fields, then acquiring, renewing, releasing and expiring
 * claims in a Registry, then LeaseStore, which keeps a Registry in claims.json. Times are
 * milliseconds, and a lease counts as lapsed once now reaches its expires_ms. The store tests
 * watch the file to pin when it is written: on grants and successful releases, but not on
 * refusals, invalid requests, lists or pruning, and a grant that cannot be saved is rolled back.
 * Fence numbers rise by one per grant, survive a restart through next_fence and stop at the
 * largest 64-bit value.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../lib/lib_test_support.h"
#include "fleet/leases.h"

namespace quorvane::fleet {
namespace {

using model::Claim;
using model::Registry;

TEST(ClaimField, Checks) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string result;  // the trimmed text, or the message
    bool ok;
  };
  // e200 is 200 two-byte characters, 400 bytes in all, so accepting it shows the limit counts
  // characters rather than bytes.
  std::string e200, e201;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  e201 = e200 + "\xc3\xa9";
  // Whitespace at either end, multi-byte Unicode spaces included, is trimmed before the checks,
  // while a no-break space inside the text is kept; control characters are refused whether they
  // are one byte, DEL or two bytes.
  const std::vector<Case> cases = {
      {"  task:1 \t", 200, "task:1", true},
      {"\xe2\x80\x83x\xc2\xa0", 200, "x", true},
      {"   ", 200, "key is empty", false},
      {"", 200, "key is empty", false},
      {std::string(200, 'k'), 200, std::string(200, 'k'), true},
      {std::string(201, 'k'), 200, "key is longer than 200 characters", false},
      {e200, 200, e200, true},
      {e201, 200, "key is longer than 200 characters", false},
      {"a\x07" "b", 200, "key contains control characters", false},
      {"a\xc2\x85" "b", 200, "key contains control characters", false},
      {"a\xc2\x9f" "b", 200, "key contains control characters", false},
      {"a\x7f", 200, "key contains control characters", false},
      {"a\xc2\xa0" "b", 200, "a\xc2\xa0" "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The field name passed first starts each error message.
    auto r = check_claim_field("key", c.value, c.limit);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? r.value() : r.error().message, c.result);
  }
}

TEST(ClaimRules, GrantRefuseRenewLapse) {
  Registry reg;
  // The key is stored trimmed, and afterwards next_fence equals 1, so the field holds the last
  // fence handed out rather than the next one.
  auto a = claims_acquire(reg, " task:1 ", "alice", 0, 1000);
  ASSERT_EQ(a.kind, AcquireOutcome::Kind::kGranted);
  EXPECT_EQ(a.claim, (Claim{"task:1", "alice", 1000, 2000, 1}));  // ttl clamped up to 1 s

  // bob asks at 1500 while alice's lease lives until 2000: he is refused, the current claim comes
  // back and no fence is spent.
  auto b = claims_acquire(reg, "task:1", "bob", 5000, 1500);
  ASSERT_EQ(b.kind, AcquireOutcome::Kind::kRefused);
  EXPECT_EQ(b.claim, a.claim);
  EXPECT_EQ(reg.next_fence, 1u);

  // A renewal by the same holder still takes a fresh fence (2), restarts the lease at now and caps
  // the 99999999 ms ttl at 21600000 ms.
  auto renew = claims_acquire(reg, "task:1", "alice", 99999999, 1600);
  ASSERT_EQ(renew.kind, AcquireOutcome::Kind::kGranted);
  EXPECT_EQ(renew.claim, (Claim{"task:1", "alice", 1600, 1600 + 21600000, 2}));

  // At expires_ms the lease has lapsed: another holder gets it, the old one
  // can no longer release it.
  auto c = claims_acquire(reg, "task:1", "bob", 1000, 1600 + 21600000);
  ASSERT_EQ(c.kind, AcquireOutcome::Kind::kGranted);
  EXPECT_EQ(c.claim.fence, 3u);
  // A release needs the same holder and a live lease: alice no longer holds it, bob's release at
  // exactly expires_ms is too late, and an unknown key gives false; one millisecond earlier
  // succeeds and removes the entry without touching next_fence.
  EXPECT_FALSE(claims_release(reg.claims, "task:1", "alice", 1600 + 21600000));
  EXPECT_FALSE(claims_release(reg.claims, "task:1", "bob", c.claim.expires_ms));
  EXPECT_FALSE(claims_release(reg.claims, "nope", "bob", 0));
  EXPECT_TRUE(claims_release(reg.claims, "task:1", "bob", c.claim.expires_ms - 1));
  EXPECT_TRUE(reg.claims.empty());
  EXPECT_EQ(reg.next_fence, 3u);

  // now plus the ttl would overflow, so expires_ms saturates at the largest value instead of
  // wrapping.
  auto sat = claims_acquire(reg, "k", "h", 5000, std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(sat.claim.expires_ms, std::numeric_limits<std::uint64_t>::max());

  auto bad = claims_acquire(reg, "", "", 1, 1);
  ASSERT_EQ(bad.kind, AcquireOutcome::Kind::kInvalid);
  EXPECT_EQ(bad.message, "key is empty");
  // Holders are checked against their own 100-character limit, and the message uses the field name
  // holder.
  bad = claims_acquire(reg, "k", std::string(101, 'h'), 1, 1);
  EXPECT_EQ(bad.message, "holder is longer than 100 characters");
}

TEST(ClaimRules, PruneAndLive) {
  Registry reg;
  reg.claims["b"] = Claim{"b", "h", 0, 10, 1};
  reg.claims["a"] = Claim{"a", "h", 0, 11, 2};
  reg.claims["c"] = Claim{"c", "h", 0, 9, 3};
  // claims_live keeps only claims whose expires_ms is above now: b expires exactly at 10 and c
  // before it, which leaves a.
  const auto live = claims_live(reg, 10);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].key, "a");
  claims_prune_expired(reg.claims, 10);
  EXPECT_EQ(reg.claims.size(), 1u);
}

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "quorvane" / "claims.json"; }
  LeaseStore make() {
    // Both lambdas capture this, so the store reads clock_ and the path each time it needs them,
    // not once at construction.
    return LeaseStore([this] { return clock_; }, [this] { return file(); });
  }
  std::string file_text() const {
    std::ifstream f(file(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  lib::testing::TempDir dir_;
  std::uint64_t clock_ = 1000;
};

TEST_F(StoreTest, FileFollowsChangesAndFencesSurviveARestart) {
  {
    LeaseStore s = make();
    // Fences count per store, not per key: a gets 1 and b gets 2.
    ASSERT_EQ(s.acquire("a", "h", 300000, 1000)->claim.fence, 1u);
    ASSERT_EQ(s.acquire("b", "h", 300000, 1000)->claim.fence, 2u);
    EXPECT_TRUE(s.release("a", "h", 1000));
    EXPECT_TRUE(s.release("b", "h", 1000));
    // After both releases the file is rewritten with no claims, while next_fence stays 2.
    EXPECT_EQ(file_text(), "{\"claims\":{},\"next_fence\":2}");
    // A refusal, an invalid request, a list and an empty release write nothing.
    ASSERT_EQ(s.acquire("c", "h", 300000, 1000)->claim.fence, 3u);
    const std::string after_grant = file_text();
    // Deleting the file lets the next steps show that none of them recreates it.
    std::filesystem::remove(file());
    EXPECT_EQ(s.acquire("c", "other", 300000, 1000)->kind, AcquireOutcome::Kind::kRefused);
    EXPECT_EQ(s.acquire("", "h", 300000, 1000)->kind, AcquireOutcome::Kind::kInvalid);
    EXPECT_EQ(s.list_live(1000).size(), 1u);
    EXPECT_FALSE(s.release("zz", "h", 1000));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // c held by h is renewed, which takes fence 4 and writes the file again.
    ASSERT_EQ(s.acquire("c", "h", 300000, 1000)->claim.fence, 4u);
    EXPECT_NE(file_text(), after_grant);
  }
  // A new store over the same file reloads the live claim and continues from fence 4, so d gets 5.
  LeaseStore again = make();
  EXPECT_EQ(again.list_live(1000).size(), 1u);
  EXPECT_EQ(again.acquire("d", "h", 300000, 1000)->claim.fence, 5u);
}

TEST_F(StoreTest, PruningAloneDoesNotWrite) {
  LeaseStore s = make();
  // A 1000 ms lease granted at 1000 expires at 2000, so by 5000 it is gone from list_live while
  // the file still lists it.
  ASSERT_TRUE(s.acquire("a", "h", 1000, 1000).ok());
  const std::string text = file_text();
  clock_ = 5000;
  EXPECT_TRUE(s.list_live(5000).empty());
  EXPECT_EQ(file_text(), text);
}

TEST_F(StoreTest, CorruptFileStartsEmpty) {
  std::filesystem::create_directories(file().parent_path());
  // Truncated JSON is treated as no saved state, and the first grant overwrites it with a full
  // document.
  std::ofstream(file()) << "{\"claims\":{";
  LeaseStore s = make();
  EXPECT_EQ(s.acquire("a", "h", 1000, 1000)->claim.fence, 1u);
  EXPECT_EQ(file_text(), "{\"claims\":{\"a\":{\"key\":\"a\",\"holder\":\"h\",\"granted_ms\":1000,\"expires_ms\":2000,"
                         "\"fence\":1}},\"next_fence\":1}");
}

TEST_F(StoreTest, AGrantThatCannotBeSavedIsUndone) {
  // The rename onto the file path fails because a directory sits there, so the save fails with the
  // operating system's message.
  std::filesystem::create_directories(file());  // a directory where the file goes
  LeaseStore s = make();
  auto r = s.acquire("a", "h", 1000, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "could not save claims.json: rename onto " + file().string() +
                                   ": Is a directory (os error 21)");
  // The failed grant is removed from memory too, so the store matches what is on disk.
  EXPECT_TRUE(s.list_live(1000).empty());
  std::filesystem::remove_all(file());
  EXPECT_EQ(s.acquire("a", "other", 1000, 1000)->claim.fence, 1u);  // the fence was not spent
}

TEST_F(StoreTest, FencesNeverWrapPastTheLargestValue) {
  std::filesystem::create_directories(file().parent_path());
  // next_fence starts one below the largest value, which leaves exactly one fence to grant.
  std::ofstream(file()) << "{\"claims\":{},\"next_fence\":18446744073709551614}";
  LeaseStore s = make();
  auto last = s.acquire("a", "h", 300000, 1000);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->claim.fence, 18446744073709551615u);
  const std::string saved = file_text();
  // A renewal and a grant of another key both need a new fence: refused,
  // the live lease and the file stay as they were.
  for (const char* key : {"a", "b"}) {
    SCOPED_TRACE(key);
    auto r = s.acquire(key, "h", 300000, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kFencesExhausted);
    EXPECT_EQ(file_text(), saved);
  }
  const auto live = s.list_live(1000);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].fence, 18446744073709551615u);
}

}  // namespace
}  // namespace quorvane::fleet
