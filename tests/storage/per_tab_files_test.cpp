// Per-tab state values: whole-text readers, savers' exact bytes, and the
// loaders' fall-back to the .bak copy.
#include "storage/per_tab_files.h"

#include <sys/stat.h>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "../lib/lib_test_support.h"
#include "lib/file_io.h"

namespace quorvane::storage {
namespace {

using lib::testing::TempDir;

TEST(PerTabFiles, NumberReaderTakesExactlyOneNumber) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"42", 42.0},       {"42\n", 42.0},   {" \t12.5\r\n", 12.5}, {"1e2", 100.0}, {"-0.25", -0.25},
      {"42 x", std::nullopt}, {"null", std::nullopt}, {"\"42\"", std::nullopt}, {"", std::nullopt},
      {"42 43", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_f64_from_text(c.text), c.want) << c.text;
}

TEST(PerTabFiles, StringAndTokenReaders) {
  EXPECT_EQ(json_string_from_text("\"a\\nb\" "), "a\nb");
  EXPECT_EQ(json_string_from_text("42"), std::nullopt);
  EXPECT_EQ(token_usage_from_json("{\"input\":3,\"output\":4}"), (model::TokenUsage{3, 4}));
  EXPECT_EQ(token_usage_from_json("{\"input\":3}"), std::nullopt);
  EXPECT_EQ(token_usage_from_json("[3,4]x"), std::nullopt);
}

TEST(PerTabFiles, SaversWriteExactBytesWithMode0600) {
  TempDir dir;
  const mode_t old = ::umask(0);
  save_uptime_state(dir.path(), "main", 12.5);
  save_power_state(dir.path(), "main", 0.25);
  save_uptime_state(dir.path(), "whole", 3.0);
  save_tokens_state(dir.path(), "main", model::TokenUsage{1200, 340});
  save_output_state(dir.path(), "main", "line \"1\"\nline 2");
  ::umask(old);
  EXPECT_EQ(lib::read_whole_file(lib::uptime_state_path(dir.path(), "main")), "12.5");
  EXPECT_EQ(lib::read_whole_file(lib::power_state_path(dir.path(), "main")), "0.25");
  EXPECT_EQ(lib::read_whole_file(lib::uptime_state_path(dir.path(), "whole")), "3.0");
  EXPECT_EQ(lib::read_whole_file(lib::tokens_state_path(dir.path(), "main")), "{\"input\":1200,\"output\":340}");
  EXPECT_EQ(lib::read_whole_file(lib::output_state_path(dir.path(), "main")), "\"line \\\"1\\\"\\nline 2\"");
  // A colour text of several MB: escaped into the file piece by piece, the
  // same bytes as one JSON string.
  std::string colour;
  std::string colour_json = "\"";
  for (int i = 0; i < 150000; ++i) {
    colour += "\x1b[38;2;1;22;255m\xc3\xa9\"\\\n";
    colour_json += "\\u001b[38;2;1;22;255m\xc3\xa9\\\"\\\\\\n";
  }
  colour_json += "\"";
  save_output_state(dir.path(), "colour", colour);
  // Compared whole, without printing megabytes on a difference.
  const std::optional<std::string> written = lib::read_whole_file(lib::output_state_path(dir.path(), "colour"));
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written == colour_json) << "written " << written->size() << " bytes, want " << colour_json.size();
  EXPECT_TRUE(load_output_state(dir.path(), "colour") == colour);
  struct stat st {};
  ASSERT_EQ(::stat(lib::uptime_state_path(dir.path(), "main").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lib::uptime_state_path(dir.path(), "main").filename(), "uptime_tab-main-bf28cd64.json");
}

TEST(PerTabFiles, LoadersRoundTripAndFallBackToBak) {
  TempDir dir;
  save_output_state(dir.path(), "t", "screen");
  save_tokens_state(dir.path(), "t", model::TokenUsage{7, 8});
  EXPECT_EQ(load_output_state(dir.path(), "t"), "screen");
  EXPECT_EQ(load_tokens_state(dir.path(), "t"), (model::TokenUsage{7, 8}));

  // A value last written as null (not finite) is missing; the .bak copy wins.
  save_uptime_state(dir.path(), "t", 42);
  save_uptime_state(dir.path(), "t", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(lib::read_whole_file(lib::uptime_state_path(dir.path(), "t")), "null");
  EXPECT_EQ(load_number_state(lib::uptime_state_path(dir.path(), "t")), 42.0);

  EXPECT_EQ(load_number_state(lib::power_state_path(dir.path(), "absent")), std::nullopt);
  EXPECT_EQ(load_output_state(dir.path(), "absent"), std::nullopt);
  EXPECT_EQ(load_tokens_state(dir.path(), "absent"), std::nullopt);
}

// A restored tab's saved text is opened at restore and read later: a rename
// that moves the files, or a save under either name meanwhile, changes
// nothing of what is read; the .bak copy still stands behind a file that
// does not hold a text.
TEST(PerTabFiles, AnOpenedOutputIsReadAsItStoodWhateverRenamesItMeanwhile) {
  const KeepTail kWhole = [](std::string_view text) { return text.size(); };
  TempDir dir;
  save_output_state(dir.path(), "old", "first");
  save_output_state(dir.path(), "old", "restored");
  const OpenedOutputState opened = open_output_state(dir.path(), "old");
  lib::move_per_tab_files(dir.path(), "old", "new");
  save_output_state(dir.path(), "new", "printed since");
  save_output_state(dir.path(), "old", "another tab's");
  EXPECT_EQ(opened.read_tail(kWhole, std::numeric_limits<std::uint64_t>::max()), "restored");
  EXPECT_EQ(opened.read_tail(kWhole, std::numeric_limits<std::uint64_t>::max()), "restored") << "read again from its start";
  EXPECT_EQ(load_output_state(dir.path(), "old"), "another tab's");

  ASSERT_TRUE(lib::write_whole_file(lib::with_suffix(lib::output_state_path(dir.path(), "bak"), lib::kBakSuffix),
                                    "\"from bak\""));
  ASSERT_TRUE(lib::write_whole_file(lib::output_state_path(dir.path(), "bak"), "not json"));
  EXPECT_EQ(open_output_state(dir.path(), "bak").read_tail(kWhole, std::numeric_limits<std::uint64_t>::max()), "from bak");
  EXPECT_EQ(open_output_state(dir.path(), "absent").read_tail(kWhole, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace quorvane::storage
