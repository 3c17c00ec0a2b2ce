// A copy of a terminal's newest rows reads exactly like the terminal over
// those rows, and stays valid after the terminal moves on.
#include "term/rows_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;

// Compares every cell field, each column's mark list and the wrap flag. The width ASSERT returns
// early, so the loop never indexes past a narrower row.
void expect_same_row(const Row& a, const Row& b) {
  ASSERT_EQ(a.cols(), b.cols());
  for (int x = 0; x < a.cols(); ++x) {
    EXPECT_EQ(a[x].ch, b[x].ch) << x;
    EXPECT_EQ(a[x].fg, b[x].fg) << x;
    EXPECT_EQ(a[x].bg, b[x].bg) << x;
    EXPECT_EQ(a[x].flags, b[x].flags) << x;
    EXPECT_EQ(a[x].marks, b[x].marks) << x;
    EXPECT_EQ(a.marks(x), b.marks(x)) << x;
  }
  EXPECT_EQ(a.wrapped(), b.wrapped());
}

// Styled, wide, combining and wrapped text, enough of it to scroll.
std::string mixed_output() {
  std::string s;
  for (int i = 0; i < 30; ++i) {
    s += "\x1b[1;3" + std::to_string(i % 8) + "mrow " + std::to_string(i) + "\x1b[0m \u4f60\u597d e\u0301";
    if (i % 4 == 0) s += std::string(25, 'w');  // wraps at 20 columns
    s += "\x1b[44m\x1b[K\x1b[0m\r\n";
  }
  // Leaves the cursor at zero-based (1, 2) rather than after the last write, so the copied cursor
  // is checked away from the output's end.
  s += "last\x1b[2;3H";
  return s;
}

// limit is the most rows to copy, screen included. history is how many history rows the copy
// should then hold.
struct LimitCase {
  const char* name;
  std::size_t limit;
  int history;  // history rows copied
};

TEST(RowsCopy, ReadsLikeTheTerminal) {
  Fixture f(20, 5);
  f.feed(mixed_output());
  const int hist = f.term.history_size();
  ASSERT_GT(hist, 30);
  // The screen is always copied whole. A limit of 3 still gives 5 screen rows and no history,
  // while a limit of 12 leaves 12 - 5 = 7 history rows.
  const LimitCase cases[] = {
      {"below_screen", 3, 0}, {"screen", 5, 0}, {"some_history", 12, 7}, {"all", 100000, hist}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RowsCopy copy = copy_rows(f.term, c.limit);
    EXPECT_EQ(copy.cols(), 20);
    EXPECT_EQ(copy.screen_rows(), 5);
    EXPECT_EQ(copy.history_size(), c.history);
    EXPECT_EQ(copy.total_rows(), c.history + 5);
    EXPECT_EQ(copy.cursor(), f.term.cursor());
    for (int line = -c.history; line < 5; ++line) {
      SCOPED_TRACE(line);
      expect_same_row(copy.row(line), f.term.row(line));
    }
  }
}

TEST(RowsCopy, IndependentOfLaterOutputAndMoves) {
  Fixture f(20, 3);
  f.feed("one\r\ntwo\r\nthree\r\nfour");
  RowsCopy copy = copy_rows(f.term, 10);
  // Clears screen and history and writes new lines after the copy was taken. The copy must still
  // show the old rows.
  f.feed("\x1b[2J\x1b[3Jgone\r\n\r\n\r\n\r\n");
  const RowsCopy moved = std::move(copy);
  // Four lines on three rows had scrolled exactly one row into history when the copy was taken.
  ASSERT_EQ(moved.history_size(), 1);
  const char* expected[] = {"one", "two", "three", "four"};
  for (int line = -1; line < 3; ++line) {
    const Row& r = moved.row(line);
    std::string s;
    for (int x = 0; x < r.occupied(); ++x) s += static_cast<char>(r[x].ch);
    EXPECT_EQ(s, expected[line + 1]);
  }
  // Two decoded history rows stay valid together, as with the terminal.
  Fixture g(10, 1);
  g.feed("a\r\nb\r\nc");
  const RowsCopy c2 = copy_rows(g.term, 3);
  // Holds references to two decoded history rows at once, so decoding the second must not
  // overwrite the first.
  const Row& a = c2.row(-2);
  const Row& b = c2.row(-1);
  EXPECT_EQ(a[0].ch, U'a');
  EXPECT_EQ(b[0].ch, U'b');
}

TEST(RowsCopy, AlternateScreenHasNoHistory) {
  Fixture f(10, 2);
  f.feed("a\r\nb\r\nc\r\n\x1b[?1049h\x1b[31malt");
  // On the alternate screen the copy carries no history, even though the main screen had scrolled
  // three lines.
  const RowsCopy copy = copy_rows(f.term, 50);
  EXPECT_EQ(copy.history_size(), 0);
  expect_same_row(copy.row(0), f.term.row(0));
  expect_same_row(copy.row(1), f.term.row(1));
}

TEST(RowsCopy, FeedGenerationCountsFeedsWithBytes) {
  Fixture f(10, 2);
  const std::uint64_t g0 = f.term.feed_generation();
  // An empty feed must not advance the generation. Each feed with bytes adds one, and a copy
  // reports the generation at which it was taken.
  f.feed("");
  EXPECT_EQ(f.term.feed_generation(), g0);
  f.feed("x");
  f.feed("y");
  EXPECT_EQ(f.term.feed_generation(), g0 + 2);
  EXPECT_EQ(copy_rows(f.term, 2).feed_generation(), g0 + 2);
}

}  // namespace
}  // namespace quorvane::term
