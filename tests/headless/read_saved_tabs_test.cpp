// Restore of the saved tabs: worker count and chunking, completion from the
// per-tab files with their fall-backs, and the missing-file cases.
#include "headless/read_saved_tabs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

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
  // The second tab of one name has files of its own (none yet).
  EXPECT_EQ(got->tabs[2].energy_wh, std::nullopt);
  const model::TabState& none = got->tabs[3];
  EXPECT_FALSE(none.output || none.uptime_secs || none.energy_wh || none.tokens);
}

// A tab listed with where its files are (its move waited) is completed
// from there; tabs whose files an earlier tab of the list has (two of one
// name, as an older build wrote them) are given files of their own, which
// their value in the list says too, and wait to move to their names.
TEST_F(Restore, EachTabIsCompletedFromItsOwnFiles) {
  const std::string text =
      R"({"tabs":[{"id":"id-1","name":"x","cwd":null},)"
      R"({"id":"id-2","name":"x","cwd":null,"files_name":"y"},)"
      R"({"id":"id-3","name":"x","cwd":null},)"
      R"({"id":"id-4","name":"other","cwd":null,"files_name":"y"}],"active":0})";
  lib::save_tabs_json(home(), text);
  storage::save_power_state(state(), "x", 1.0);
  storage::save_power_state(state(), "y", 2.0);
  std::set<std::string> separated;
  const auto got = restore_saved_tabs(home(), state(), 1, &separated);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->tabs.size(), 4u);
  EXPECT_EQ(got->tabs[0].energy_wh, 1.0);
  EXPECT_EQ(got->tabs[1].energy_wh, 2.0);
  EXPECT_EQ(got->tabs[2].energy_wh, std::nullopt);
  EXPECT_EQ(got->tabs[3].energy_wh, std::nullopt);
  EXPECT_EQ(separated, (std::set<std::string>{"id-3", "id-4"}));
  std::set<std::string> keys;
  for (std::size_t i = 0; i < got->tabs.size(); ++i) {
    const std::string& files = model::files_name_of(got->tabs[i]);
    EXPECT_TRUE(keys.insert(lib::sanitize_file_key(files)).second) << files;
    EXPECT_EQ(model::files_name_in(got->tab_values[i]), files);
  }
  const RestoredFiles restored = restored_files_of(got);
  ASSERT_EQ(restored.moves.size(), 3u);
  EXPECT_EQ(restored.moves[0].tab_id, "id-2");
  EXPECT_EQ(restored.moves[0].move, (lib::PerTabMove{"y", "x"}));
  EXPECT_EQ(restored.moves[1].move.to, "x");
  EXPECT_EQ(restored.moves[2].move.to, "other");
}

// The tab made when none came back is named "Terminal", unless a saved tab
// that could not start has its files under that.
TEST(FirstTabName, PassesOverNamesSavedTabsFilesAreUnder) {
  EXPECT_EQ(first_tab_name({}), "Terminal");
  const std::vector<model::OrderedJsonValue> unspawned = {
      model::OrderedJsonValue::parse(R"({"id":"id-1","name":"Terminal","cwd":null})"),
      model::OrderedJsonValue::parse(R"({"id":"id-2","name":"x","cwd":null,"files_name":"Terminal 1"})"),
  };
  EXPECT_EQ(first_tab_name(unspawned), "Terminal 2");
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
