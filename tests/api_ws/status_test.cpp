/*
 * Tests that a tab's status is built from its snapshot and written as JSON with its keys in a
 * fixed order and absent values as null, that a manual lock is reported ahead of a schedule, and
 * that a closed schedule gives its reason and next change. The box tests count the files under a
 * temporary outbox and inbox, checking which entries count, when a recount shows up and how
 * read-only sessions and a missing root are treated.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api_ws/box_counts.h"
#include "api_ws/status.h"
#include "daemon_state/build_id.h"
#include "fixtures.h"

namespace quorvane::api_ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WsTabStatus, KeysInOrderAbsentAsNull) {
  auto tab = testing::make_tab("id-0");
  // The tab from make_tab has no schedule, lock reason or agent status, so those keys come out
  // null but are still present; the build hash is that of this binary.
  const auto b = status_from_snapshot(tab, schedule::UtcInstant{} + 1000h);
  const std::string json = model::ws_tab_status_json(b.status);
  EXPECT_EQ(json, "{\"name\":\"Terminal id-0\",\"cols\":80,\"rows\":24,\"locked\":false,\"lock_reason\":null,"
                  "\"schedule_tz\":null,\"schedule_rule\":null,\"schedule_next\":null,\"bg_color\":\"#002451\","
                  "\"agent_state\":null,\"agent_label\":null,\"outbox_count\":0,\"inbox_count\":0,"
                  "\"build_hash\":\"" +
                      std::string(daemon_state::build_id()) + "\"}");
}

TEST(WsTabStatus, ManualLockBeatsScheduleAndAgentState) {
  auto tab = testing::make_tab("id-0");
  tab.locked = true;
  tab.schedule = model::TabSchedule{"off", "UTC"};
  // An empty colour is reported as no colour at all, as checked below.
  tab.color = daemon_state::make_shared_text("");
  tab.agent_status = daemon_state::AgentStatus{std::string("Editing"), {}, 1};
  const auto b = status_from_snapshot(tab, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now()));
  EXPECT_TRUE(b.status.locked);
  // Both a manual lock and a schedule are set, and the reason reported is the manual one.
  EXPECT_EQ(b.status.lock_reason, "manual");
  EXPECT_EQ(b.status.schedule_rule, "off");
  EXPECT_EQ(b.status.schedule_tz, "UTC");
  EXPECT_EQ(b.status.bg_color, std::nullopt);
  // The agent status gives the state "waiting" and its text becomes the label, even though the tab
  // is locked.
  EXPECT_EQ(b.status.agent_state, "waiting");
  EXPECT_EQ(b.status.agent_label, "Editing");
}

TEST(WsTabStatus, ClosedScheduleGivesReasonAndNextChange) {
  auto tab = testing::make_tab("id-0");
  tab.schedule = model::TabSchedule{"Mo-Su 09:00-18:00", "UTC"};
  // 2026-01-05 20:00 UTC: closed until 09:00 the next morning.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + 20h;
  const auto b = status_from_snapshot(tab, std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  EXPECT_TRUE(b.status.locked);
  EXPECT_EQ(b.status.lock_reason, "schedule");
  EXPECT_EQ(b.status.schedule_next, "2026-01-06T09:00:00+00:00");
}

class BoxCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qv-ws-box-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "outbox" / "a" / "b");
    fs::create_directories(root / "inbox");
    touch(root / "outbox" / "z.txt");
    touch(root / "outbox" / "a" / "y.txt");
    touch(root / "outbox" / "a" / "b" / "x.txt");
    // The symlink sits among the outbox entries but is not a regular file.
    fs::create_symlink("/etc/hostname", root / "outbox" / "link");
    touch(root / "inbox" / "in.txt");
  }
  void TearDown() override { fs::remove_all(root); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root;
};

TEST_F(BoxCountsTest, CountsRegularFilesOnlyAndRecountsOncePerSecond) {
  BoxCounts c;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(count_box_files(c, root.string(), false, t0));
  // Three files: the nested ones count, while the directories and the symlink do not.
  EXPECT_EQ(c.outbox, 3u);
  EXPECT_EQ(c.inbox, 1u);
  touch(root / "outbox" / "new.txt");
  // Half a second after the first count, the new file is not seen yet and the call returns false.
  EXPECT_FALSE(count_box_files(c, root.string(), false, t0 + 500ms));
  EXPECT_EQ(c.outbox, 3u);
  EXPECT_TRUE(count_box_files(c, root.string(), false, t0 + 1s));
  EXPECT_EQ(c.outbox, 4u);
  // A second after that recount, with no new file, the call returns false.
  EXPECT_FALSE(count_box_files(c, root.string(), false, t0 + 2s));
}

TEST_F(BoxCountsTest, ReadOnlyNeverCountsTheInbox) {
  BoxCounts c;
  count_box_files(c, root.string(), true, std::chrono::steady_clock::time_point{} + 100s);
  // The inbox holds a file, yet a read-only count leaves it at zero.
  EXPECT_EQ(c.inbox, 0u);
  BoxCounts none;
  // With no root path there is nothing to count, so the call returns false.
  EXPECT_FALSE(count_box_files(none, std::nullopt, false, std::chrono::steady_clock::time_point{} + 100s));
}

}  // namespace
}  // namespace quorvane::api_ws
