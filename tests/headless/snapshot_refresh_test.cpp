// The snapshot step end to end: per-tab fields from the tab, folder styles,
// preview and screen, publication into SharedState and lookup by id.
#include "headless/snapshot_refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent_probe/process_tree.h"
#include "fake_proc.h"
#include "pty_ring/pty_ring.h"
#include "storage/folder_styles.h"
#include "term/processor.h"

namespace quorvane::headless {
namespace {

// A tab whose viewer count, output end and heartbeat are the cells of its own ring of size 4096,
// so a store through t.viewers is what the refresh reads; cwd_text is set only when a folder is
// given.
Tab live_tab(const std::string& id, std::optional<std::string> cwd = std::nullopt) {
  Tab t;
  t.id = daemon_state::make_shared_text(id);
  t.name = daemon_state::make_shared_text("Terminal " + id);
  t.child_pid = -1;
  t.terminal = std::make_shared<term::SharedTerminal>(20, 3);
  t.ring = pty_ring::make_shared_ring(4096);
  t.viewers = t.ring->viewers();
  t.output_end = t.ring->output_end();
  t.heartbeat_ms = t.ring->heartbeat_ms();
  if (cwd) t.cwd_text = daemon_state::make_shared_text(*cwd);
  return t;
}

// Sends the same bytes to both the terminal and the ring, so the refresh sees the ring's output
// end advance together with the text, as it does for real output.
void output(Tab& t, std::string_view bytes) {
  t.terminal->with([&](term::Terminal& term) {
    term::Processor p;
    p.advance(term, bytes);
  });
  t.ring->with([&](pty_ring::PtyRing& r) {
    pty_ring::pty_ring_push(r, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                            bytes.size()));
  });
}

class SnapshotRefresh : public ::testing::Test {
 protected:
  // Folder styles are global and set through storage, so they are cleared after each test to keep
  // them out of the next one.
  void TearDown() override { storage::set_folder_styles({}); }
  // The snapshot list is copied out under the state's with() access, so the checks run on a copy.
  std::vector<daemon_state::TabSnapshot> published() {
    return shared_.data().with([](daemon_state::SharedStateData& d) { return d.snapshots; });
  }
  daemon_state::SharedState shared_;
  daemon_state::PowerCells power_;
};

// "/home/u/project" does not fall under "/home/u/proj/" and takes the "/home/u" style; when two
// keys match, the longer one wins; a path matching no key gets the default colour passed in; a
// tab's own bg_color and badge override any style.
TEST_F(SnapshotRefresh, FolderStylesOwnColourAndDefault) {
  storage::set_folder_styles({{"/home/u/proj/", model::FolderStyle{"#aa0000", "P"}},
                          {"/home/u", model::FolderStyle{"#00aa00", {}}}});
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a", "/home/u/proj/src"));
  tabs.push_back(live_tab("b", "/home/u/project"));
  tabs.push_back(live_tab("c", "/srv"));
  tabs.push_back(live_tab("d", "/home/u/proj"));
  tabs[3].bg_color = "#123456";
  tabs[3].badge = "D";
  refresh_snapshot(tabs, 2, "#002451", shared_, power_, false);
  const auto list = published();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(*list[0].color, "#aa0000");
  EXPECT_EQ(**list[0].badge, "P");
  EXPECT_EQ(*list[1].color, "#00aa00");
  // A style with no badge publishes no badge.
  EXPECT_FALSE(list[1].badge.has_value());
  EXPECT_EQ(*list[2].color, "#002451");
  EXPECT_EQ(*list[3].color, "#123456");
  EXPECT_EQ(**list[3].badge, "D");
  // The active index given to refresh_snapshot is published as it is.
  EXPECT_EQ(shared_.data().with([](daemon_state::SharedStateData& d) { return d.active_index; }), 2u);
}

// Readings and battery are copied from the power cells on each refresh, so a reset battery
// publishes nullopt at the next one.
TEST_F(SnapshotRefresh, PublishesThePowerSamplersReadingsAndBattery) {
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  const std::vector<daemon_state::PowerReading> readings{{3.5, 120.0}};
  power_.tab_watts->with([&](std::vector<daemon_state::PowerReading>& r) { r = readings; });
  power_.battery->with([](power::BatteryPercent& b) { b = 87; });
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  shared_.data().with([&](daemon_state::SharedStateData& d) {
    EXPECT_EQ(d.power_readings, readings);
    EXPECT_EQ(d.battery, 87);
  });
  power_.battery->with([](power::BatteryPercent& b) { b.reset(); });
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  EXPECT_EQ(shared_.data().with([](daemon_state::SharedStateData& d) { return d.battery; }), std::nullopt);
}

// Lines "1" to "4" and "$ " fill five lines; two scroll off a three-row screen, so the preview
// cursor counts rows from the top of the history (row 4), the grid cursor counts from the top of
// the screen (row 2), and both are at column 2.
TEST_F(SnapshotRefresh, GridCursorIsTheScreenPosition) {
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  // Five lines on a three-row screen: two scroll into the history.
  output(tabs[0], "1\r\n2\r\n3\r\n4\r\n$ ");
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  const auto s = published().at(0);
  EXPECT_EQ(s.preview_cursor, (std::pair<std::uint32_t, std::uint32_t>{4, 2}));
  EXPECT_EQ(s.grid_cursor, (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
}

TEST_F(SnapshotRefresh, PreviewAlwaysScreenOnlyWhileWatched) {
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  output(tabs[0], "\x1b[32mok\x1b[0m\r\n$ ");
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  auto s = published().at(0);
  // The preview stops at its last text, dropping the trailing space of "$ ", while the screen
  // keeps all three rows, each ended by a newline.
  EXPECT_EQ(*s.preview, "\x1b[32mok\x1b[39m\n$");
  EXPECT_EQ(s.preview_cursor, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(*s.screen, "");
  EXPECT_EQ(s.cols, 20);
  EXPECT_EQ(s.rows, 3);
  // A refresh that finds new output stamps the time of that output.
  EXPECT_TRUE(tabs[0].last_output_at.has_value());

  // The stored count is read through the ring's cell, so one viewer is enough to have the screen
  // built.
  tabs[0].viewers->store(1);
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  s = published().at(0);
  EXPECT_EQ(*s.screen, "\x1b[32mok\x1b[39m\n$\n\n");
  EXPECT_EQ(s.screen_cursor, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(s.viewers, 1u);

  tabs[0].viewers->store(0);
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  s = published().at(0);
  EXPECT_EQ(*s.screen, "");
  EXPECT_EQ(*s.preview, "\x1b[32mok\x1b[39m\n$");
}

// Each publication raises the generation by one; a body set just before a second refresh, with the
// same tabs inside two seconds, is kept but flagged as behind the list.
TEST_F(SnapshotRefresh, GenerationPerPublicationBodyDroppedOnceWithinTwoSeconds) {
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  const auto set_body = [&] {
    shared_.data().with([](daemon_state::SharedStateData& d) {
      d.cached_tabs_body = std::make_shared<const std::string>("x");
    });
  };
  const auto has_body = [&] {
    return shared_.data().with([](daemon_state::SharedStateData& d) { return d.cached_tabs_body != nullptr; });
  };
  set_body();
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  const std::uint64_t g0 = shared_.snapshot_generation()->load();
  set_body();
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  EXPECT_EQ(shared_.snapshot_generation()->load(), g0 + 1);
  EXPECT_TRUE(has_body());
  EXPECT_TRUE(shared_.data().with([](daemon_state::SharedStateData& d) { return d.cached_body_behind; }))
      << "a body kept is behind the list just published";
}

// A change to what the list shows drops the cached body at once, while the same tabs inside the
// interval keep it.
TEST_F(SnapshotRefresh, BodyDroppedAtOnceWhenTheTabsChange) {
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  const auto set_body = [&] {
    shared_.data().with([](daemon_state::SharedStateData& d) {
      d.cached_tabs_body = std::make_shared<const std::string>("x");
    });
  };
  const auto has_body = [&] {
    return shared_.data().with([](daemon_state::SharedStateData& d) { return d.cached_tabs_body != nullptr; });
  };
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  set_body();
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  ASSERT_TRUE(has_body()) << "same tabs within the interval keep the body";

  tabs.push_back(live_tab("b"));
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  EXPECT_FALSE(has_body()) << "a created tab drops it";

  set_body();
  tabs[1].name = daemon_state::make_shared_text("build");
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  EXPECT_FALSE(has_body()) << "a renamed tab drops it";

  set_body();
  refresh_snapshot(tabs, 1, "#002451", shared_, power_, false);
  EXPECT_FALSE(has_body()) << "another active tab drops it";

  set_body();
  tabs[1].cwd_text = daemon_state::make_shared_text("/w/a");
  refresh_snapshot(tabs, 1, "#002451", shared_, power_, false);
  EXPECT_FALSE(has_body()) << "a tab shown in its first folder drops it";

  set_body();
  // This is a new shared text holding the same string as before, and the body is kept: the folder
  // is compared by content, not by pointer.
  tabs[1].cwd_text = daemon_state::make_shared_text("/w/a");
  refresh_snapshot(tabs, 1, "#002451", shared_, power_, false);
  EXPECT_TRUE(has_body()) << "the same folder again keeps it";

  tabs[1].cwd_text = daemon_state::make_shared_text("/w/slow");
  refresh_snapshot(tabs, 1, "#002451", shared_, power_, false);
  EXPECT_FALSE(has_body()) << "a tab shown in another folder drops it";

  set_body();
  tabs.erase(tabs.begin());
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  EXPECT_FALSE(has_body()) << "a closed tab drops it";
}

TEST_F(SnapshotRefresh, AgentFieldsAndLookupById) {
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  tabs.push_back(live_tab("bb"));
  tabs.push_back(live_tab("a"));
  // No agent pid is set, so the refresh shows this status of 0 as working rather than dead.
  tabs[1].agent_status = daemon_state::AgentStatus{std::string("Editing"), std::chrono::steady_clock::now(), 0};
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false);
  const auto list = published();
  EXPECT_EQ(list[0].led, daemon_state::kLedNone);
  EXPECT_EQ(list[1].led, daemon_state::kLedWorking);
  EXPECT_EQ(list[1].agent_status->label, "Editing");

  // find_snapshot_by_id starts at pos and leaves pos one past the hit, so calling it again walks
  // the duplicate "a" ids in order; on a miss it returns null with pos at the list's size, and "b"
  // does not match "bb".
  std::size_t pos = 0;
  const daemon_state::TabSnapshot* hit = daemon_state::find_snapshot_by_id(list, pos, "a");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit, &list[0]);
  EXPECT_EQ(pos, 1u);
  hit = daemon_state::find_snapshot_by_id(list, pos, "a");
  EXPECT_EQ(hit, &list[2]);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(daemon_state::find_snapshot_by_id(list, pos, "a"), nullptr);
  pos = 0;
  EXPECT_EQ(daemon_state::find_snapshot_by_id(list, pos, "b"), nullptr);
  EXPECT_EQ(pos, 3u);
}

// A tab's memory is sampled off the refresh: a refresh asks, the figure is
// shown as it arrives and kept by the next refresh, only when it was taken
// below the tab's current program.
TEST_F(SnapshotRefresh, MemorySampledOffTheLoopReachesTheSnapshotOfItsProgramOnly) {
  // Pid 100 holds 10 pages and has child 101 with 5, for 15 in all; pid 200 stands alone with 3.
  testing::FakeTrees trees;
  trees.set(100, 10, "101");
  trees.set(101, 5);
  trees.set(200, 3);
  const testing::FakeProc proc = trees.proc();
  ResidentSampler::Seams seams;
  seams.proc = &proc;
  // Each reading is 5 s after the last: every ask finds every tree due.
  std::atomic<int> readings{0};
  // Starting one hour after the zero instant keeps every reading well past it.
  seams.clock = [&] { return Instant{} + std::chrono::hours(1) + std::chrono::seconds(5 * ++readings); };
  // Each sample is published into the shared state the moment it lands, not at the next refresh.
  seams.arrived = [this](const ResidentFigures& f) { show_resident_figures(shared_, f); };
  ResidentSampler sampler(seams);
  // Polls in 1 ms steps for up to 60000 of them, then reports whether figures are waiting.
  const auto arrived = [&] {
    for (int i = 0; i < 60000 && !sampler.figures_waiting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sampler.figures_waiting();
  };
  const auto shown = [&] { return published().at(0).resident_memory_bytes; };
  // Figures count pages, and this is the size of one page in bytes.
  const std::uint64_t page = agent_probe::system_page_kib() * 1024;
  std::vector<Tab> tabs;
  tabs.push_back(live_tab("a"));
  tabs[0].child_pid = 100;

  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false, &sampler);
  ASSERT_TRUE(arrived());
  EXPECT_EQ(shown(), 15 * page);
  // The fake trees were read on a thread other than the test's.
  EXPECT_NE(trees.reader(), std::this_thread::get_id());
  trees.set(100, 40, "101");
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false, &sampler);
  ASSERT_TRUE(arrived());
  EXPECT_EQ(shown(), 45 * page);

  // The tab respawns with a sample of its old program waiting: that figure
  // never shows, the new program's does once it arrives.
  tabs[0].child_pid = 200;
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false, &sampler);
  // The sample taken below pid 100 is waiting, but the tab's program is now 200, so 45 pages must
  // not show.
  EXPECT_NE(shown(), 45 * page);
  for (int i = 0; i < 60000 && shown() != 3 * page; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(shown(), 3 * page);
  // A refresh with no new sample keeps the 3 pages already shown.
  refresh_snapshot(tabs, 0, "#002451", shared_, power_, false, &sampler);
  EXPECT_EQ(shown(), 3 * page);
}

}  // namespace
}  // namespace quorvane::headless
