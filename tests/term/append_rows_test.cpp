// A terminal continues with another terminal's rows exactly: history and
// screen rows, colours, wide characters, zero-width marks and wrap marks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "term/rows_copy.h"
#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;

void expect_same_row(const Row& a, const Row& b, int line) {
  ASSERT_EQ(a.cols(), b.cols()) << line;
  for (int x = 0; x < a.cols(); ++x) {
    ASSERT_EQ(a[x].ch == 0 ? U' ' : a[x].ch, b[x].ch == 0 ? U' ' : b[x].ch) << line << "," << x;
    ASSERT_EQ(a[x].fg, b[x].fg) << line << "," << x;
    ASSERT_EQ(a[x].bg, b[x].bg) << line << "," << x;
    ASSERT_EQ(a[x].flags, b[x].flags) << line << "," << x;
    ASSERT_EQ(a[x].marks, b[x].marks) << line << "," << x;
    ASSERT_EQ(a.marks(x), b.marks(x)) << line << "," << x;
  }
}

// `lines` rows of coloured, wide, combining and wrapping text, each ended by
// CR LF, so the cursor ends at the start of a blank row.
std::string styled_lines(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "\x1b[1;3" + std::to_string(i % 8) + "mrow " + std::to_string(i) + "\x1b[38;2;1;2;" + std::to_string(i % 256) +
         "m \u4f60\u597d e\u0301\x1b[0m";
    if (i % 4 == 0) s += std::string(25, 'w');  // wraps at 20 columns
    if (i % 5 == 0) s += "\x1b[44m\x1b[K\x1b[0m";
    s += "\r\n";
  }
  return s;
}

struct Case {
  const char* name;
  int lines;         // rows printed into the source
  int scrollback;    // of both terminals
  const char* before;  // already in the destination (cursor left on a blank row)
};

// The destination shows the source's rows, line for line.
TEST(AppendRows, FreshTerminalShowsTheRowsExactly) {
  const Case cases[] = {
      {"fewer rows than the screen", 3, 100, ""},
      {"one screenful", 7, 100, ""},
      {"rows into the history", 60, 100, ""},
      {"rows over text lower down", 60, 100, "\x1b[8;1Hold bottom\x1b[4;1Hold middle\x1b[H"},
      {"history overflowing its bound", 300, 50, ""},
      {"no history kept", 40, 0, ""},
  };
  for (const Case& c : cases) {
   for (const bool shared : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (shared ? ", shared" : ", copied"));
    Fixture src(20, 8, c.scrollback);
    src.feed(styled_lines(c.lines));
    Fixture dst(20, 8, c.scrollback);
    dst.feed(c.before);
    if (shared) dst.term.take_rows(src.term);
    else dst.term.append_rows(copy_rows(src.term, static_cast<std::size_t>(src.term.total_rows())));
    EXPECT_EQ(dst.term.history_size(), src.term.history_size());
    EXPECT_EQ(dst.term.cursor(), src.term.cursor());
    for (int y = -src.term.history_size(); y < src.term.screen_rows(); ++y) {
      expect_same_row(dst.term.row(y), src.term.row(y), y);
    }
   }
  }
}

// Shared history rows stay as they were while both terminals go on: the
// source dropping its oldest rows, the destination adding its own.
TEST(AppendRows, SharedRowsOutliveTheSourcesChanges) {
  Fixture src(20, 8, 3000);
  src.feed(styled_lines(2000));
  Fixture expected(20, 8, 3000);
  expected.feed(styled_lines(2000));
  Fixture dst(20, 8, 3000);
  dst.term.take_rows(src.term);
  // The source cycles through its whole history twice, reusing its storage.
  src.feed(std::string(6000, 'x') + "\x1b[3J" + styled_lines(6000));
  dst.feed("after\r\n");
  ASSERT_EQ(dst.term.history_size(), expected.term.history_size() + 1);
  for (int y = -expected.term.history_size(); y < expected.term.screen_rows() - 1; ++y) {
    expect_same_row(dst.term.row(y - 1), expected.term.row(y), y);
  }
  EXPECT_EQ(testing::row_text(dst.term, dst.term.screen_rows() - 2), "after");
  // Dropping the shared rows from the destination leaves the source intact.
  const std::string newest = testing::row_text(src.term, -1);
  dst.feed("\x1b[3J" + styled_lines(4000));
  EXPECT_EQ(testing::row_text(src.term, -1), newest);
}

// A tab rebuilt over and over: each new terminal takes the rows over and
// its program prints a line. The history holds what one terminal printing
// the same lines holds, not a block per rebuild, and every row is there.
TEST(AppendRows, TakingRowsOverAgainAndAgainAddsNoStorage) {
  constexpr int kRebuilds = 300;
  constexpr std::size_t kBlockBytes = 65536;  // the history's storage unit
  Fixture direct(20, 8, 1000);
  auto tab = std::make_unique<Fixture>(20, 8, 1000);
  for (int i = 0; i < kRebuilds; ++i) {
    const std::string line = "$ rebuilt " + std::to_string(i) + "\r\n";
    direct.feed(line);
    auto next = std::make_unique<Fixture>(20, 8, 1000);
    next->term.take_rows(tab->term);
    tab = std::move(next);  // the old terminal goes, as an old tab's does
    tab->feed(line);
  }
  ASSERT_EQ(tab->term.history_size(), direct.term.history_size());
  for (int y = -direct.term.history_size(); y < direct.term.screen_rows(); ++y) {
    expect_same_row(tab->term.row(y), direct.term.row(y), y);
  }
  EXPECT_LE(tab->term.history_memory(), direct.term.history_memory() + kBlockBytes);
}

TEST(AppendRows, KeepsTheTextAlreadyThereAndSkipsBlankRows) {
  Fixture src(20, 8);
  src.feed("\r\n\r\n\x1b[31mone\x1b[0m\r\ntwo\x1b[5;1H");
  Fixture dst(20, 8);
  dst.feed("$ ");
  dst.term.append_rows(copy_rows(src.term, static_cast<std::size_t>(src.term.total_rows())));
  EXPECT_EQ(testing::screen_text(dst.term), "$|one|two|||||");
  EXPECT_EQ(dst.term.row(1)[0].fg, Color::named(NamedColor::Red));
  EXPECT_EQ(dst.term.cursor(), (CursorPos{3, 0}));
  dst.feed("next");
  EXPECT_EQ(testing::row_text(dst.term, 3), "next");
}

TEST(AppendRows, AnEmptyCopyChangesNothing) {
  Fixture src(20, 8);
  Fixture dst(20, 8);
  dst.feed("$ ");
  dst.term.append_rows(copy_rows(src.term, static_cast<std::size_t>(src.term.total_rows())));
  EXPECT_EQ(testing::screen_text(dst.term), "$|||||||");
  EXPECT_EQ(dst.term.cursor(), (CursorPos{0, 2}));
}

// Another width: the rows are reflowed as a resize of the source would.
TEST(AppendRows, AnotherWidthIsReflowed) {
  Fixture src(20, 8, 100);
  src.feed(styled_lines(30));
  Fixture dst(13, 8, 100);
  dst.term.append_rows(copy_rows(src.term, static_cast<std::size_t>(src.term.total_rows())));
  src.term.resize(13, 8);
  // The same rows, from the first to the last that holds anything.
  auto used = [](const Terminal& t) {
    std::vector<int> lines;
    for (int y = -t.history_size(); y < t.screen_rows(); ++y) {
      if (!testing::row_text(t, y).empty() || t.row(y)[0].bg != Color::default_bg()) lines.push_back(y);
    }
    return std::vector<int>{lines.front(), lines.back()};
  };
  const std::vector<int> a = used(dst.term);
  const std::vector<int> b = used(src.term);
  ASSERT_EQ(a[1] - a[0], b[1] - b[0]);
  for (int k = 0; k <= a[1] - a[0]; ++k) expect_same_row(dst.term.row(a[0] + k), src.term.row(b[0] + k), k);
}

}  // namespace
}  // namespace quorvane::term
