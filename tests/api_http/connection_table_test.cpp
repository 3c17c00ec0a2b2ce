#include "api_http/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::api_http {
namespace {

// A table of slots whose cuts record who was cut.
struct Admitted {
  std::shared_ptr<ConnectionSlot> slot;
  bool evicted_other = false;
};

Admitted admit(ConnectionTable& table, std::vector<std::string>& cuts, const std::string& name) {
  ConnectionTable::Admission a = table.admit();
  if (a.slot) a.slot->set_cut([&cuts, name] { cuts.push_back(name); });
  return {a.slot, a.evicted_other};
}

TEST(ConnectionTable, NewcomersTakeTheOldestStrangersSlot) {
  ConnectionTable table(3);
  std::vector<std::string> cuts;
  auto a = admit(table, cuts, "a");
  auto b = admit(table, cuts, "b");
  auto c = admit(table, cuts, "c");
  EXPECT_FALSE(c.evicted_other);
  EXPECT_EQ(table.open(), 3u);
  // b presents a credential: a, then c, make room, never b.
  b.slot->credential_presented();
  auto d = admit(table, cuts, "d");
  auto e = admit(table, cuts, "e");
  EXPECT_TRUE(d.evicted_other);
  EXPECT_TRUE(e.evicted_other);
  EXPECT_EQ(cuts, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(a.slot->evicted());
  EXPECT_FALSE(b.slot->evicted());
  EXPECT_EQ(table.open(), 3u);
  // Every slot held by a credential: the newcomer is refused.
  d.slot->credential_presented();
  e.slot->credential_presented();
  EXPECT_EQ(table.admit().slot, nullptr);
  // A connection that leaves frees its slot; calls after that do nothing.
  e.slot->leave();
  e.slot->credential_presented();
  EXPECT_EQ(table.open(), 2u);
  auto f = admit(table, cuts, "f");
  ASSERT_NE(f.slot, nullptr);
  EXPECT_FALSE(f.evicted_other);
  EXPECT_EQ(cuts.size(), 2u);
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
  kept->credential_presented();
  kept->leave();
}

}  // namespace
}  // namespace quorvane::api_http
