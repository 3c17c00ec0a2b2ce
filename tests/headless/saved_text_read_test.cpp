// A restored tab's saved text read back: what cannot be read is said once,
// with why, and the tab goes on without it; a text far longer than the tab
// can carry comes back as its last rows.
#include "headless/saved_text_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/state_file.h"
#include "model/json_writer.h"
#include "persist_test_support.h"

namespace quorvane::headless {
namespace {

namespace fs = std::filesystem;

struct Logged {
  LogLevel level;
  std::string message;
};

class SavedTextRead : public ::testing::Test {
 protected:
  std::optional<std::string> read(const std::string& name, CarriedBound bound) {
    return open_saved_text(tmp_.path(), name, bound,
                           [this](LogLevel level, std::string_view, const std::string& m) {
                             logged_.push_back({level, m});
                           })();
  }
  fs::path output_of(const std::string& name) const { return lib::output_state_path(tmp_.path(), name); }

  testing::TempRoot tmp_;
  std::vector<Logged> logged_;
};

TEST_F(SavedTextRead, WhatCannotBeReadIsSaidWithWhy) {
  const CarriedBound bound = carried_text_bound(80, 24);
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::optional<std::string> why;  // none: nothing is said
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, std::nullopt},
      {"a folder",
       [](const fs::path& file) { fs::create_directories(file / "inside"); },
       output_of("a folder").filename().string() + ": not a regular file"},
      {"no string", [](const fs::path& file) { std::ofstream(file) << R"({"not": "a string"})"; },
       std::string(kSavedTextNoText)},
      {"a folder and a .bak that is no string",
       [](const fs::path& file) {
         fs::create_directories(file);
         std::ofstream(file.string() + ".bak") << "42";
       },
       std::string(kSavedTextNoText)},
  };
  fs::create_directories(lib::per_tab_state_dir(tmp_.path()));
  for (const Case& c : cases) {
    logged_.clear();
    c.plant(output_of(c.name));
    EXPECT_EQ(read(c.name, bound), std::nullopt) << c.name;
    if (!c.why) {
      EXPECT_TRUE(logged_.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(logged_.size(), 1u) << c.name;
    EXPECT_EQ(logged_[0].level, LogLevel::Warn);
    EXPECT_EQ(logged_[0].message, "restore: the saved text of tab '" + std::string(c.name) + "' could not be read (" +
                                      *c.why + "); the tab starts without it");
  }
}

// One line far longer than the bound: its last rows, from a file read
// only within the bound.
TEST_F(SavedTextRead, ALineFarLongerThanTheBoundComesBackAsItsLastRows) {
  const CarriedBound bound = carried_text_bound(80, 24, 1000);
  fs::create_directories(lib::per_tab_state_dir(tmp_.path()));
  std::string text;
  for (int i = 0; text.size() < 4 * saved_text_read_bound(bound); ++i) text += "\x1b[3" + std::to_string(i % 8) + "mword ";
  text += "END";
  std::ofstream(output_of("long"), std::ios::binary) << model::write_json(text);
  const auto kept = read("long", bound);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(logged_.empty());
  EXPECT_TRUE(text.ends_with(*kept));
  // Cut at a character, never inside a colour's sequence.
  const std::size_t at = text.size() - kept->size();
  EXPECT_GE(at, text.rfind('\x1b', at - 1) + 5) << kept->substr(0, 20);
  EXPECT_EQ(rows_of_line(*kept, bound.cols), bound.rows);
}

}  // namespace
}  // namespace quorvane::headless
