// A restored tab's saved text read back: what cannot be read is said once,
// with why, and the tab goes on without it; a text far longer than the tab
// can carry comes back as its last rows.
#include "headless/saved_text_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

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

// A file that could not take the tab's name at the start stands in for its
// text: read when the tab's own file gives none, after it otherwise.
TEST_F(SavedTextRead, AStandInIsReadInPlaceOfTheTabsText) {
  const CarriedBound bound = carried_text_bound(80, 24);
  fs::create_directories(lib::per_tab_state_dir(tmp_.path()));
  const fs::path kept = output_of("Terminal 1").string() + ".moving.kept";
  std::ofstream(kept, std::ios::binary) << model::write_json(std::string("kept text"));
  const lib::PerTabStandIns stand_ins = {{output_of("z").filename().string(), kept}};
  const auto read_z = [&] { return open_saved_text(tmp_.path(), "z", bound, {}, {}, stand_ins)(); };
  EXPECT_EQ(read_z(), "kept text");
  std::ofstream(output_of("z"), std::ios::binary) << model::write_json(std::string("own text"));
  EXPECT_EQ(read_z(), "own text");
}

// A text made mostly of escapes, which take no rows: a link of far more
// bytes than a plain text of the bound holds, and a run of colours, each
// with what follows it. What follows is shown (never the tail of the link
// as text), and the file is read no further than a plain text of the bound
// takes, so the text kept is no longer either.
TEST_F(SavedTextRead, ATextOfEscapesIsReadNoFurtherThanAPlainOne) {
  const CarriedBound bound = carried_text_bound(80, 24, 100);
  const std::size_t escapes = 1024 * 1024;  // far beyond a plain text of the bound
  const std::string link_end = "the link's text\x1b]8;;\x1b\\\nSHORT-LINE";
  std::string colours;
  for (int i = 0; colours.size() < escapes; ++i) colours += "\x1b[3" + std::to_string(i % 8) + "m";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // what the kept text is
  };
  const Case cases[] = {
      {"a link", "\x1b]8;;https://example.com/" + std::string(escapes, 'u') + "\x1b\\" + link_end, link_end},
      {"colours", colours + "WORD", ""},
  };
  fs::create_directories(lib::per_tab_state_dir(tmp_.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(output_of(c.name), std::ios::binary) << model::write_json(c.text);
    std::uint64_t read_bytes = 0;
    const auto counted = [&](int fd, char* buf, std::size_t n, std::uint64_t offset) -> long {
      const long r = ::pread(fd, buf, n, static_cast<off_t>(offset));
      if (r > 0) read_bytes += static_cast<std::uint64_t>(r);
      return r;
    };
    const auto kept = open_saved_text(tmp_.path(), c.name, bound, {}, counted)();
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(c.text.ends_with(*kept));
    if (!c.shown.empty()) {
      EXPECT_EQ(*kept, c.shown);
    }
    EXPECT_TRUE(kept->ends_with("WORD") || kept->ends_with("SHORT-LINE"));
    // Begins where a sequence begins, never inside one.
    EXPECT_EQ(kept->substr(0, 3), c.shown.empty() ? "\x1b[3" : "the");
    EXPECT_LE(kept->size(), carried_bytes(bound));
    // No more of the file's end than a plain text of the bound takes,
    // besides a few KiB (its head, where the string's start is checked, and
    // a block before the window, where a run of backslashes is counted).
    EXPECT_LE(read_bytes, carried_bytes(bound) + 16 * 1024);
  }
}

}  // namespace
}  // namespace quorvane::headless
