#include "api_http/connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::api_http {
namespace {

constexpr auto kNone = CredentialClass::None;
constexpr auto kShare = CredentialClass::ReadOnly;
constexpr auto kMaster = CredentialClass::Full;

// A table whose slots record who was cut, by name.
struct Harness {
  explicit Harness(std::size_t cap, CredentialWatch watch = {}) : table(cap, std::move(watch)) {}

  // The newcomer's admission: true when it got a slot.
  bool admit(const std::string& name) {
    ConnectionTable::Admission a = table.admit();
    if (!a.slot) return false;
    a.slot->set_cut([this, name] { cuts.push_back(name); });
    slots[name] = a.slot;
    return true;
  }
  bool present(const std::string& name, CredentialClass cls, const std::string& token) {
    return slots.at(name)->credential_presented(cls, token);
  }

  ConnectionTable table;
  std::map<std::string, std::shared_ptr<ConnectionSlot>> slots;
  std::vector<std::string> cuts;
};

TEST(ConnectionTable, NewcomersTakeTheOldestStrangersSlot) {
  Harness h(3);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(h.admit(name));
  EXPECT_EQ(h.table.open(), 3u);
  // b presents the master token: a, then c, make room, never b.
  EXPECT_TRUE(h.present("b", kMaster, "m"));
  ASSERT_TRUE(h.admit("d"));
  ASSERT_TRUE(h.admit("e"));
  EXPECT_EQ(h.cuts, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(h.slots["a"]->evicted());
  EXPECT_FALSE(h.slots["b"]->evicted());
  EXPECT_EQ(h.table.open(), 3u);
  // Every slot held by the master token: the newcomer is refused.
  EXPECT_TRUE(h.present("d", kMaster, "m"));
  EXPECT_TRUE(h.present("e", kMaster, "m"));
  EXPECT_FALSE(h.admit("x"));
  // A connection that leaves frees its slot; calls after that do nothing.
  h.slots["e"]->leave();
  EXPECT_FALSE(h.slots["e"]->credential_presented(kMaster, "m"));
  EXPECT_EQ(h.table.open(), 2u);
  ASSERT_TRUE(h.admit("f"));
  EXPECT_EQ(h.cuts.size(), 2u);
}

TEST(ConnectionTable, SlotTakenBeforeItCouldBeCutIsCutOnceItCan) {
  ConnectionTable table(1);
  ConnectionTable::Admission first = table.admit();
  ASSERT_NE(first.slot, nullptr);
  ConnectionTable::Admission second = table.admit();
  ASSERT_NE(second.slot, nullptr);
  EXPECT_TRUE(first.slot->evicted());
  bool cut = false;
  first.slot->set_cut([&cut] { cut = true; });
  EXPECT_TRUE(cut);
  // The slot outlives its table harmlessly.
  std::shared_ptr<ConnectionSlot> kept = second.slot;
  {
    ConnectionTable gone(1);
    kept = gone.admit().slot;
  }
  kept->credential_presented(kMaster, "m");
  kept->leave();
}

// Holders of a credential short of the master token (share, peer and relay
// tokens) together keep at most half the slots; the rest of them stand with
// the strangers, and the owner always finds room.
TEST(ConnectionTable, LesserCredentialsKeepAtMostHalfAndTheOwnerGetsIn) {
  struct Case {
    const char* what;
    std::vector<CredentialClass> held;  // what the first connections present, in order
    std::vector<bool> kept;             // whether each one's slot is kept for it
    const char* cut;                    // whom the owner's arrival cuts ("" none)
  } cases[] = {
      {"share holders fill every slot", {kShare, kShare, kShare, kShare}, {true, true, false, false}, "c2"},
      {"a stranger among them goes first", {kShare, kNone, kShare, kShare}, {true, false, true, false}, "c1"},
      {"the owner's half full: the oldest share holder", {kMaster, kShare, kMaster, kShare},
       {true, true, true, true}, "c1"},
      {"three quarters the owner's", {kShare, kMaster, kMaster, kMaster}, {true, true, true, true}, "c0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(4);
    EXPECT_EQ(h.table.limited_cap(), 2u);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      const std::string name = "c" + std::to_string(i);
      ASSERT_TRUE(h.admit(name));
      const bool kept = c.held[i] == kNone ? false : h.present(name, c.held[i], "t" + std::to_string(i));
      EXPECT_EQ(kept, c.kept[i]) << name;
    }
    EXPECT_LE(h.table.held(kShare), h.table.limited_cap());
    ASSERT_TRUE(h.admit("owner"));
    EXPECT_EQ(h.cuts, std::vector<std::string>{c.cut});
    EXPECT_TRUE(h.present("owner", kMaster, "m"));
  }
}

TEST(ConnectionTable, OnlyTheOwnersOwnConnectionsShutTheOwnerOut) {
  Harness h(2);
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(h.admit(name));
    EXPECT_TRUE(h.present(name, kMaster, "m"));
  }
  EXPECT_FALSE(h.admit("c"));
  EXPECT_TRUE(h.cuts.empty());
  // A lesser credential shown later does not lower a master slot.
  EXPECT_TRUE(h.present("a", kShare, "s"));
  EXPECT_EQ(h.slots["a"]->standing(), kMaster);
}

// A slot is kept only while the credential it was kept for is valid: once
// revoked, its holder stands with the strangers, ahead of them, and a
// holder of a valid credential takes its place in the share.
TEST(ConnectionTable, RevokedCredentialsStandWithTheStrangersFirst) {
  struct Case {
    const char* what;
    std::set<std::string> live;  // the tokens still valid after the revocation
    const char* first_cut;       // whom the next newcomer cuts
  } cases[] = {
      {"nothing revoked", {"m", "s1", "s2"}, "stranger"},
      {"share tokens rotated", {"m"}, "share1"},
      {"one tab's share token gone", {"m", "s1"}, "share2"},
      {"master token reset", {"m2", "s1", "s2"}, "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t epoch = 0;
    std::set<std::string> live{"m", "s1", "s2"};
    CredentialWatch watch;
    watch.epoch = [&epoch] { return epoch; };
    watch.live_tokens = [&live] { return std::vector<std::string>(live.begin(), live.end()); };
    Harness h(4, watch);
    ASSERT_TRUE(h.admit("owner"));
    ASSERT_TRUE(h.present("owner", kMaster, "m"));
    ASSERT_TRUE(h.admit("share1"));
    ASSERT_TRUE(h.present("share1", kShare, "s1"));
    ASSERT_TRUE(h.admit("share2"));
    ASSERT_TRUE(h.present("share2", kShare, "s2"));
    ASSERT_TRUE(h.admit("stranger"));
    live = c.live;
    ++epoch;
    ASSERT_TRUE(h.admit("newcomer"));
    ASSERT_FALSE(h.cuts.empty());
    EXPECT_EQ(h.cuts.front(), c.first_cut);
  }
}

TEST(ConnectionTable, AValidHolderTakesTheShareOfARevokedOne) {
  std::uint64_t epoch = 0;
  std::set<std::string> live{"s1", "s2", "s3"};
  CredentialWatch watch;
  watch.epoch = [&epoch] { return epoch; };
  watch.live_tokens = [&live] { return std::vector<std::string>(live.begin(), live.end()); };
  Harness h(4, watch);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(h.admit(name));
  EXPECT_TRUE(h.present("a", kShare, "s1"));
  EXPECT_TRUE(h.present("b", kShare, "s2"));
  EXPECT_FALSE(h.present("c", kShare, "s3"));
  // s1 rotated away: c's credential now finds room, a stands as a stranger.
  live = {"s2", "s3"};
  ++epoch;
  EXPECT_TRUE(h.present("c", kShare, "s3"));
  EXPECT_EQ(h.slots["a"]->standing(), kNone);
  // A relay token lasts as long as the process: no revocation moves it.
  ASSERT_TRUE(h.admit("relay"));
  h.slots["b"]->leave();
  EXPECT_TRUE(h.slots["relay"]->credential_presented(kShare, "r", false));
  live = {};
  ++epoch;
  ASSERT_TRUE(h.admit("x"));
  ASSERT_TRUE(h.admit("y"));
  EXPECT_EQ(h.slots["relay"]->standing(), kShare);
  EXPECT_FALSE(h.slots["relay"]->evicted());
}

// The lesser credentials' half is split per credential, as their lanes are:
// one share link's holders fill it while no other link holds any, and
// another link's first holder takes the room of their oldest; no link takes
// from one holding no more than itself. The owner's arrival cuts the oldest
// holder of the link holding the most, never another link's only one.
TEST(ConnectionTable, EachLinkKeepsItsOwnShare) {
  Harness h(8);
  ASSERT_EQ(h.table.limited_cap(), 4u);
  const auto join = [&h](const std::string& name, const std::string& link) {
    EXPECT_TRUE(h.admit(name));
    return h.present(name, kShare, link);
  };
  for (const char* name : {"a0", "a1", "a2", "a3"}) EXPECT_TRUE(join(name, "A")) << name;
  EXPECT_FALSE(join("a4", "A"));
  EXPECT_TRUE(join("b0", "B"));
  EXPECT_EQ(h.slots["a0"]->standing(), kNone);
  EXPECT_TRUE(join("b1", "B"));
  EXPECT_FALSE(join("b2", "B"));
  EXPECT_EQ(h.table.held_by("A"), 2u);
  EXPECT_EQ(h.table.held_by("B"), 2u);
  EXPECT_TRUE(h.cuts.empty());

  Harness owner(6);
  ASSERT_TRUE(owner.admit("b0"));
  ASSERT_TRUE(owner.present("b0", kShare, "B"));
  for (const char* name : {"a0", "a1"}) {
    ASSERT_TRUE(owner.admit(name));
    ASSERT_TRUE(owner.present(name, kShare, "A"));
  }
  for (const char* name : {"m0", "m1", "m2"}) {
    ASSERT_TRUE(owner.admit(name));
    ASSERT_TRUE(owner.present(name, kMaster, "m"));
  }
  ASSERT_TRUE(owner.admit("m3"));
  EXPECT_EQ(owner.cuts, std::vector<std::string>{"a0"});
}

// A session keeps the slot of the connection it took over: the end of the
// connection's own task does not free it, the session's end does.
TEST(ConnectionTable, ASessionKeepsItsConnectionsSlot) {
  Harness h(2);
  ASSERT_TRUE(h.admit("session"));
  h.slots["session"]->hand_to_session();
  h.slots["session"]->connection_ended();
  EXPECT_EQ(h.table.open(), 1u);
  ASSERT_TRUE(h.admit("plain"));
  h.slots["plain"]->connection_ended();
  EXPECT_EQ(h.table.open(), 1u);
  h.slots["session"]->leave();
  EXPECT_EQ(h.table.open(), 0u);
}

}  // namespace
}  // namespace quorvane::api_http
