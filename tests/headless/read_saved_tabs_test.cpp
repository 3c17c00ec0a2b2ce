// Restore of the saved tabs: worker count and chunking, completion from the
// per-tab files with their fall-backs, and the missing-file cases.
#include "headless/read_saved_tabs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "lib/state_file.h"
#include "persist_test_support.h"
#include "storage/per_tab_files.h"
#include "storage/saved_state_file.h"

namespace quorvane::headless {
namespace {

using testing::TempRoot;

TEST(RestoreWorkers, CountIsCappedAtFourAndTwoWhenUnknown) {
  EXPECT_EQ(restore_worker_count(0), 2u);
  EXPECT_EQ(restore_worker_count(1), 1u);
  EXPECT_EQ(restore_worker_count(3), 3u);
  EXPECT_EQ(restore_worker_count(8), 4u);
}

TEST(RestoreWorkers, ChunkSizes) {
  struct Case {
    std::size_t tabs, workers;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {10, 4, {3, 3, 3, 1}}, {5, 2, {3, 2}}, {1, 4, {}}, {0, 4, {}}, {6, 1, {}}, {4, 4, {1, 1, 1, 1}}, {2, 4, {1, 1}},
      {9, 4, {3, 3, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(restore_chunk_sizes(c.tabs, c.workers), c.want) << c.tabs << "/" << c.workers;
}

model::TabState saved_tab(const std::string& name) {
  model::TabState t;
  t.id = "id-" + name;
  t.name = name;
  return t;
}

class Restore : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path state() const { return root_.path() / "state"; }
  void save(const model::SavedState& s) { storage::save_saved_state(home(), s); }
  TempRoot root_;
};

TEST_F(Restore, NothingWithoutTabsJson) {
  EXPECT_EQ(restore_saved_tabs(home(), state(), 4), std::nullopt);
}

TEST_F(Restore, CompletesFromPerTabFilesOnEveryWorkerLayout) {
  model::SavedState s;
  for (int i = 0; i < 10; ++i) s.tabs.push_back(saved_tab("t" + std::to_string(i)));
  s.active = 3;
  save(s);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "t" + std::to_string(i);
    storage::save_output_state(state(), name, "screen " + name);
    storage::save_uptime_state(state(), name, 10.5 + i);
    storage::save_power_state(state(), name, 0.25 * i);
    storage::save_tokens_state(state(), name, model::TokenUsage{std::uint64_t(i), 2});
  }
  for (std::size_t workers : {1u, 2u, 4u}) {
    const auto got = restore_saved_tabs(home(), state(), workers);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->active, 3u);
    ASSERT_EQ(got->tabs.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      const model::TabState& t = got->tabs[i];
      // The screen text is left for the tab to read once the daemon answers.
      EXPECT_EQ(t.output, std::nullopt);
      EXPECT_EQ(t.uptime_secs, 10.5 + i);
      EXPECT_EQ(t.energy_wh, 0.25 * i);
      EXPECT_EQ(t.tokens, (model::TokenUsage{std::uint64_t(i), 2}));
    }
  }
}

TEST_F(Restore, SavedValuesWinAndFallBacksApply) {
  model::SavedState s;
  model::TabState a = saved_tab("a");
  a.output = "from tabs.json";
  s.tabs.push_back(a);
  s.tabs.push_back(saved_tab("same"));
  s.tabs.push_back(saved_tab("same"));
  s.tabs.push_back(saved_tab("none"));
  save(s);
  storage::save_output_state(state(), "a", "from the file");
  // Uptime written as 120.5 and then as null: the .bak copy is read.
  storage::save_uptime_state(state(), "a", 120.5);
  storage::save_uptime_state(state(), "a", std::numeric_limits<double>::infinity());
  storage::save_power_state(state(), "same", 0.75);

  const auto got = restore_saved_tabs(home(), state(), 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tabs[0].output, "from tabs.json");
  EXPECT_EQ(got->tabs[0].uptime_secs, 120.5);
  EXPECT_EQ(got->tabs[1].energy_wh, 0.75);
  EXPECT_EQ(got->tabs[2].energy_wh, 0.75);
  const model::TabState& none = got->tabs[3];
  EXPECT_FALSE(none.output || none.uptime_secs || none.energy_wh || none.tokens);
}

TEST_F(Restore, FallsBackToTabsJsonBackups) {
  model::SavedState s;
  s.tabs.push_back(saved_tab("one"));
  save(s);
  s.tabs.push_back(saved_tab("two"));
  save(s);
  // The newest tabs.json is corrupt: its .bak (one tab) is used.
  std::ofstream(lib::tabs_json_path(home()), std::ios::trunc) << "{ nope";
  const auto got = restore_saved_tabs(home(), state(), 4);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tabs.size(), 1u);
}

}  // namespace
}  // namespace quorvane::headless
