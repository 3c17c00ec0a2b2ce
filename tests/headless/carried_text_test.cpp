// Text a tab carries but has not shown: how it is bounded, and how it is
// shown in front of what the tab printed since when the tab comes to the
// front.
#include "headless/carried_text.h"

#include <gtest/gtest.h>

#include "headless/tab_io.h"
#include "persist_test_support.h"
#include "term_export/export_text.h"

namespace quorvane::headless {
namespace {

TEST(CarriedText, KeepsTheNewestLinesAndNeverCutsWhatIsShown) {
  struct Case {
    const char* what;
    std::string carried;
    std::string shown;
    std::size_t max_lines;
    std::string want;
  };
  const Case cases[] = {
      {"both fit", "a\nb", "c", 5, "a\nb\nc"},
      {"carried ends its line", "a\nb\n", "c", 5, "a\nb\nc"},
      {"carried cut from the front", "a\nb\nc\nd", "e\nf", 4, "c\nd\ne\nf"},
      {"shown alone fills the bound", "a\nb", "c\nd", 2, "c\nd"},
      {"shown is never cut", "a", "c\nd\ne", 2, "c\nd\ne"},
      {"nothing shown", "a\nb\nc", "", 2, "b\nc"},
      {"nothing carried", "", "c", 2, "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carried_then(c.carried, c.shown, c.max_lines), c.want) << c.what;
  }
  EXPECT_EQ(last_lines("a\nb\nc\n", 2), "b\nc\n");
  EXPECT_EQ(last_lines("a\nb", 0), "");
  EXPECT_EQ(last_lines("abc", 9), "abc");
}

std::string screen_of(Tab& t) { return term_export::export_text(t.terminal, std::nullopt).text; }

// Older text never stands in front of a gap: a terminal that dropped lines of
// its own takes nothing carried in front of them, one with room left takes
// the carried text's newest lines.
TEST(CarriedText, NothingCarriedInFrontOfLinesTheTerminalDropped) {
  auto full = std::make_shared<term::SharedTerminal>(20, 4);
  std::string many;
  for (int i = 0; i < term::kDefaultScrollback + 10; ++i) many += "N" + std::to_string(i) + "\n";
  feed_saved_output(*full, many);
  const std::string all = term_export::export_text(full, std::nullopt).text;
  EXPECT_EQ(carried_in_front_of("OLD-1\nOLD-2", all, *full), all);

  auto fresh = std::make_shared<term::SharedTerminal>(20, 4);
  feed_saved_output(*fresh, "NEW");
  const std::string some = term_export::export_text(fresh, std::nullopt).text;
  EXPECT_EQ(carried_in_front_of("OLD-1\nOLD-2", some, *fresh), "OLD-1\nOLD-2\n" + some);
  EXPECT_EQ(carried_in_front_of("OLD", "", *std::make_shared<term::SharedTerminal>(20, 4)), "OLD");
}

// A tab brought to the front shows what it carries first, then what it
// printed since, once; the program's cursor stays where it was.
TEST(CarriedText, ShownOnceInFrontOfWhatTheTabPrintedSince) {
  Tab t = testing::live_tab("id", "t");
  t.terminal = std::make_shared<term::SharedTerminal>(20, 4);
  t.pending_output = "\x1b[31mOLD-1\x1b[0m\nOLD-2";
  testing::output(t, "AFTER-1\r\nAFTER-2\r\n$ ");
  replay_restored_output(t);
  EXPECT_FALSE(t.pending_output);
  EXPECT_EQ(screen_of(t), "\x1b[31mOLD-1\x1b[39m\nOLD-2\nAFTER-1\nAFTER-2\n$");
  // The program goes on behind its prompt.
  testing::output(t, "ls");
  EXPECT_EQ(screen_of(t), "\x1b[31mOLD-1\x1b[39m\nOLD-2\nAFTER-1\nAFTER-2\n$ ls");
  replay_restored_output(t);
  EXPECT_EQ(screen_of(t), "\x1b[31mOLD-1\x1b[39m\nOLD-2\nAFTER-1\nAFTER-2\n$ ls");

  // Nothing printed yet: the text is simply shown.
  Tab quiet = testing::live_tab("id2", "q");
  quiet.pending_output = "OLD";
  replay_restored_output(quiet);
  EXPECT_EQ(screen_of(quiet), "OLD");
}

}  // namespace
}  // namespace quorvane::headless
