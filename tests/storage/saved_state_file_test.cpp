/*
 * Checks that the saved tab state round-trips through tabs.json and that loading falls back to the
 * state saved before the latest one when the file no longer parses.
 */
#include "storage/saved_state_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../lib/lib_test_support.h"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

model::SavedState state_named(const std::string& name) {
  model::SavedState s;
  model::TabState t;
  // A fixed id lets two states built with the same name compare equal.
  t.id = "00000000-0000-4000-8000-000000000000";
  t.name = name;
  s.tabs.push_back(t);
  return s;
}

TEST(SavedStateFile, SaveThenLoad) {
  lib::testing::TempDir tmp;
  save_saved_state(tmp.path(), state_named("one"));
  const fs::path path = lib::tabs_json_path(tmp.path());
  EXPECT_EQ(path, tmp.path() / "quorvane" / "tabs.json");
  EXPECT_EQ(read_file(path), model::saved_state_to_json(state_named("one")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is written private to its owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = load_saved_state(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, state_named("one"));
}

TEST(SavedStateFile, UnparsableFileFallsBackToBackup) {
  lib::testing::TempDir tmp;
  save_saved_state(tmp.path(), state_named("old"));
  // The second save keeps the first state as a backup, which load_saved_state reads when the main
  // file fails.
  save_saved_state(tmp.path(), state_named("new"));
  const fs::path path = lib::tabs_json_path(tmp.path());
  // A tab with only an id does not parse, which forces the fallback.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << R"({"tabs":[{"id":"x"}],"active":0})";
  auto loaded = load_saved_state(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->tabs.at(0).name, "old");
  // A missing file with no backup gives nothing.
  EXPECT_FALSE(load_saved_state(tmp.path() / "missing.json"));
}

}  // namespace
}  // namespace quorvane::storage
