// Rows keep every attribute through the compact history, and the history
// costs memory in proportion to what it holds.
#include <gtest/gtest.h>

#include <string>

#include "lib/counting_allocator.h"
#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;
using testing::row_text;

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

TEST(History, RowsKeepEveryAttribute) {
  const std::string lines[] = {
      "\x1b[1;31mred bold\x1b[0m plain \x1b[38;5;1mindexed\x1b[48;2;1;2;3m rgb bg\x1b[0m",
      "\u4f60\u597d e\u0301\u0302\u0303 \u26a0\ufe0f \x1b[4:3;9mcurly\x1b[0m",
      "0123456789012345678901234567890123456789wrapped",  // wraps at 40 columns
      "\x1b[44m\x1b[K\x1b[0mblue erase",
      // Style changes in the flags or the background alone; marks inside a run.
      "\x1b[1mbold\x1b[22mplain\x1b[7minv\x1b[27m e\u0301x\x1b[41mr\x1b[49m\u00e9\x1b[3m\u00ff",
      // A character above 255 after several runs.
      "\x1b[1mab\x1b[0mcd\x1b[32mef\u20acg\x1b[0m",
  };
  Fixture live(40, 10);
  Fixture hist(40, 10);
  for (const std::string& l : lines) {
    live.feed(l + "\r\n");
    hist.feed(l + "\r\n");
  }
  // Push every row of `hist` into its history.
  hist.feed(std::string(10, '\n'));
  // The cursor was on row 7: two line feeds reach the bottom, eight scroll.
  ASSERT_EQ(hist.term.history_size(), 8);
  for (int y = 0; y < 7; ++y) {
    SCOPED_TRACE(y);
    expect_same_row(live.term.row(y), hist.term.row(-8 + y));
  }
  EXPECT_TRUE(hist.term.row(-6).wrapped());
  EXPECT_EQ(hist.term.row(-4)[39].bg, Color::named(NamedColor::Blue));
}

// Rows are encoded several cells at a time while a run of one style goes
// on: a change of style, a character above 255, a wide character or a mark
// at any offset inside a run must come back exactly, in both forms of
// characters (one byte each, and four once any needs it).
TEST(History, RunChangesAtEveryOffset) {
  const std::string changes[] = {"\x1b[31m", "\x1b[7m", "\x1b[48;5;3m", "\u20ac", "\u4f60", "e\u0301", "\x1b[4:3m"};
  const std::string prefixes[] = {"", "\u00e9", "\u4f60"};
  for (const std::string& prefix : prefixes) {
    for (const std::string& change : changes) {
      for (int at = 0; at <= 13; ++at) {
        const std::string line = prefix + std::string(at, 'a') + change + std::string(13 - at, 'b');
        SCOPED_TRACE(line);
        Fixture live(24, 2);
        Fixture hist(24, 2);
        live.feed(line);
        hist.feed(line + "\r\n\n");
        ASSERT_EQ(hist.term.history_size(), 1);
        expect_same_row(live.term.row(0), hist.term.row(-1));
      }
    }
  }
}

// Style runs of every length around the point where a run's count no longer
// fits in its first byte, with the style changing in each part of it
// (foreground, background, flags) and staying the same in the others.
// Both forms of characters: one byte each, and four once one needs it.
TEST(History, RunsOfEveryLengthComeBack) {
  const std::string styles[] = {"\x1b[31m", "\x1b[42m", "\x1b[1m", "\x1b[31;42;1m", "\x1b[0m"};
  const std::string ends[] = {"c", "\u20ac"};
  for (const std::string& end : ends) {
    for (const std::string& style : styles) {
      for (int len = 1; len <= 70; ++len) {
        const std::string line = style + std::string(static_cast<std::size_t>(len), 'a') + "\x1b[33m" +
                                 std::string(static_cast<std::size_t>(71 - len), 'b') + "\x1b[0m" + end;
        SCOPED_TRACE(line);
        Fixture live(80, 2);
        Fixture hist(80, 2);
        live.feed(line);
        hist.feed(line + "\r\n\n");
        ASSERT_EQ(hist.term.history_size(), 1);
        expect_same_row(live.term.row(0), hist.term.row(-1));
      }
    }
  }
}

TEST(History, TwoDecodedRowsStayValidTogether) {
  Fixture f(10, 2);
  f.feed("first\r\nsecond\r\nthird\r\nfourth");
  const Row& a = f.term.row(-2);
  const Row& b = f.term.row(-1);
  EXPECT_EQ(a[0].ch, U'f');
  EXPECT_EQ(b[0].ch, U's');
  EXPECT_EQ(row_text(f.term, -2), "first");
}

TEST(History, MemoryFollowsContent) {
  Fixture shortlines(200, 50);
  Fixture longlines(200, 50);
  for (int i = 0; i < 12000; ++i) {
    shortlines.feed("x\r\n");
    longlines.feed(std::string(200, 'y'));
  }
  EXPECT_EQ(shortlines.term.history_size(), 10000);
  EXPECT_EQ(longlines.term.history_size(), 10000);
  // A one-character line costs tens of bytes, not a row of 200 cells.
  EXPECT_LT(shortlines.term.history_memory(), 1u << 20);
  EXPECT_GT(longlines.term.history_memory(), 2u << 20);
  EXPECT_LT(longlines.term.history_memory(), 4u << 20);
  EXPECT_EQ(row_text(longlines.term, -10000), std::string(200, 'y'));
}

TEST(History, ManyMarksOnOneRow) {
  Fixture f(10, 1);
  f.feed("a\u0301\u0302\u0303b\u0304\r\n");
  const Row& r = f.term.row(-1);
  EXPECT_EQ(r.marks(0), std::u32string(U"\u0301\u0302\u0303"));
  EXPECT_EQ(r.marks(1), std::u32string(U"\u0304"));
  EXPECT_EQ(r[0].marks, 3);
}

TEST(History, SurvivesResizeBothWays) {
  Fixture f(10, 3);
  for (int i = 0; i < 20; ++i) f.feed("abcdefghijklmno\r\n");
  f.term.resize(20, 3);
  EXPECT_EQ(row_text(f.term, -1), "abcdefghijklmno");
  EXPECT_FALSE(f.term.row(-1).wrapped());
  f.term.resize(5, 3);
  EXPECT_EQ(testing::screen_text(f.term), "fghij|klmno|");
  EXPECT_EQ(row_text(f.term, -1), "abcde");
  EXPECT_TRUE(f.term.row(-1).wrapped());
  EXPECT_EQ(row_text(f.term, -2), "klmno");
  EXPECT_FALSE(f.term.row(-2).wrapped());
}

}  // namespace
}  // namespace quorvane::term

namespace quorvane::term {
namespace {

TEST(History, SteadyStateAllocatesNothing) {
  testing::Fixture f(200, 50);
  Processor& p = f.proc;
  const std::string lines[] = {
      "plain text line 0123456789\r\n",
      "\x1b[1;38;2;10;20;30mcolour\x1b[0m and \u4f60\u597d e\u0301\r\n",
      std::string(230, 'z') + "\r\n",
  };
  auto feed_many = [&](int n) {
    for (int i = 0; i < n; ++i) p.advance(f.term, std::string_view(lines[i % 3]));
  };
  feed_many(30000);  // history full, blocks recycled
  const std::size_t memory = f.term.history_memory();
  const std::uint64_t before = lib::alloc_count();
  feed_many(30000);
  EXPECT_EQ(lib::alloc_count() - before, 0u);
  EXPECT_EQ(f.term.history_memory(), memory);
  EXPECT_EQ(f.term.history_size(), kDefaultScrollback);
}

}  // namespace
}  // namespace quorvane::term
