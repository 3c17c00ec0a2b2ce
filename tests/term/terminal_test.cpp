// Scrollback, alternate screen, replies and events, reflow on resize, lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "term/shared_terminal.h"
#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;
using testing::row_text;
using testing::screen_text;

// Joins the lines with CR LF and adds no trailing break, so the last line stays on the cursor's
// row. numbered_lines(3) fills exactly three rows.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += "\r\n";
    s += "line" + std::to_string(i);
  }
  return s;
}

TEST(Scrollback, LinesLeavingTheTopGoToHistory) {
  Fixture f(10, 3);
  f.feed(numbered_lines(5));
  // Five lines on three rows: line0 and line1 scroll into history.
  EXPECT_EQ(f.term.history_size(), 2);
  EXPECT_EQ(f.term.total_rows(), 5);
  EXPECT_EQ(row_text(f.term, -2), "line0");
  EXPECT_EQ(row_text(f.term, -1), "line1");
  EXPECT_EQ(screen_text(f.term), "line2|line3|line4");
}

TEST(Scrollback, HistoryIsBoundedAndKeepsTheNewest) {
  Fixture f(10, 3, 10);
  f.feed(numbered_lines(100));
  EXPECT_EQ(f.term.history_size(), 10);
  EXPECT_EQ(row_text(f.term, -10), "line87");
  EXPECT_EQ(row_text(f.term, -1), "line96");
  EXPECT_EQ(screen_text(f.term), "line97|line98|line99");
}

TEST(Scrollback, DefaultIsTenThousandLines) {
  Fixture f(10, 2);
  // 10100 lines on two rows scroll 10098 off. Keeping the newest 10000 makes line98 the oldest row
  // kept.
  f.feed(numbered_lines(10100));
  EXPECT_EQ(f.term.history_size(), 10000);
  EXPECT_EQ(row_text(f.term, -10000), "line98");
}

TEST(Scrollback, RegionScrollDoesNotFeedHistory) {
  Fixture f(10, 4);
  // The region spans rows 1 to 3 of 4 and starts at the top, yet rows scrolled out of it do not go
  // to history.
  f.feed("\x1b[1;3r" + numbered_lines(6));
  EXPECT_EQ(f.term.history_size(), 0);
}

TEST(Scrollback, ClearScreenMovesContentToHistoryAndEd3DropsIt) {
  Fixture f(10, 3);
  // ED 2 moves the two written rows into history and leaves the screen blank.
  f.feed("a\r\nb\x1b[2J");
  EXPECT_EQ(f.term.history_size(), 2);
  EXPECT_EQ(row_text(f.term, -2), "a");
  EXPECT_EQ(screen_text(f.term), "||");
  f.feed("\x1b[3J");
  EXPECT_EQ(f.term.history_size(), 0);
  // After ED 3 emptied the history, ordinary scrolling fills it again.
  f.feed("\x1b[H" + numbered_lines(5));
  EXPECT_EQ(f.term.history_size(), 2);
}

TEST(AltScreen, SwitchesAndRestores) {
  Fixture f(10, 3);
  f.feed("main\r\nxy");
  // Entering the alternate screen keeps the cursor position it had on the main screen.
  f.feed("\x1b[?1049h");
  EXPECT_TRUE(f.term.alt_screen_active());
  EXPECT_EQ(screen_text(f.term), "||");
  EXPECT_EQ(f.term.cursor(), (CursorPos{1, 2}));
  f.feed("\x1b[1;1Halt\r\n1\r\n2\r\n3");
  EXPECT_EQ(f.term.history_size(), 0);  // no scrollback on the alternate screen
  EXPECT_EQ(screen_text(f.term), "1|2|3");
  f.feed("\x1b[?1049l");
  EXPECT_FALSE(f.term.alt_screen_active());
  EXPECT_EQ(screen_text(f.term), "main|xy|");
  EXPECT_EQ(f.term.cursor(), (CursorPos{1, 2}));
  // Entering again starts from a blank screen.
  f.feed("\x1b[?47h");
  EXPECT_EQ(screen_text(f.term), "||");
}

TEST(AltScreen, ModesAreReported) {
  Fixture f(10, 3);
  // Expected mode reports: 1 for set, 2 for reset and 0 for an unknown mode. Both private and ANSI
  // modes get an answer.
  f.feed("\x1b[?1049h\x1b[?1049$p\x1b[?1049l\x1b[?1049$p\x1b[?7$p\x1b[?9999$p\x1b[4$p");
  EXPECT_EQ(f.events->pty_writes(), "\x1b[?1049;1$y\x1b[?1049;2$y\x1b[?7;1$y\x1b[?9999;0$y\x1b[4;2$y");
}

TEST(Replies, DeviceQueriesAnswerThroughPtyWrite) {
  struct Case {
    std::string input;
    std::string reply;
  };
  // The 18t reply reports 24 rows and 80 columns, the fixture's size. With origin mode on, the
  // position report is relative to the scroll region.
  const Case cases[] = {
      {"\x1b[c", "\x1b[?6c"},
      {"\x1b[0c", "\x1b[?6c"},
      {"\x1b[>c", "\x1b[>0;500;1c"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[6n", "\x1b[1;1R"},
      {"\x1b[3;5H\x1b[6n", "\x1b[3;5R"},
      {"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},
      {"\x1b[18t", "\x1b[8;24;80t"},
      {"\x1b[?6n", "\x1b[1;1R"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps each case's replies separate.
    Fixture f(80, 24);
    f.feed(c.input);
    EXPECT_EQ(f.events->pty_writes(), c.reply) << c.input.substr(1);
  }
}

TEST(Replies, RequestsAndNoticesAreEventsWithoutReply) {
  Fixture f(80, 24);
  // The input holds two titles, one ended by BEL and one by ST. A lone BEL after the ST counts as
  // a bell. The remaining sequences only raise events.
  f.feed("\x1b]0;my title\x07\x1b]2;t2\x1b\\\x07\x1b[14t\x1b]11;?\x07\x1b]4;1;?\x07\x1b]52;c;?\x07\x1b]52;c;aGk=\x07");
  EXPECT_EQ(f.events->pty_writes(), "");
  ASSERT_EQ(f.events->count(EventKind::Title), 2);
  EXPECT_EQ(f.events->events[0].text, "my title");
  EXPECT_EQ(f.events->events[1].text, "t2");
  EXPECT_EQ(f.events->count(EventKind::Bell), 1);
  EXPECT_EQ(f.events->count(EventKind::TextAreaSizeRequest), 1);
  EXPECT_EQ(f.events->count(EventKind::ColorRequest), 2);
  EXPECT_EQ(f.events->count(EventKind::ClipboardLoad), 1);
  EXPECT_EQ(f.events->count(EventKind::ClipboardStore), 1);
  // Nothing of it reached the grid.
  EXPECT_EQ(screen_text(f.term).find_first_not_of('|'), std::string::npos);
}

// Colour queries with an index of many digits are ignored (the digits are
// not summed past the three an index may have).
TEST(Replies, ColorQueryWithALongIndexIsIgnored) {
  Fixture f(80, 24);
  // The long index is dropped, while the pair for index 1 still raises one request.
  f.feed("\x1b]4;99999999999999999999;?;1;?\x07");
  EXPECT_EQ(f.events->count(EventKind::ColorRequest), 1);
  EXPECT_EQ(f.events->pty_writes(), "");
}

TEST(Replies, NoListenerIsFine) {
  // Constructed without a listener. Queries that would reply must still be handled, and they leave
  // the cursor unchanged.
  Terminal t(10, 2);
  Processor p;
  p.advance(t, std::string_view("\x1b[6n\x1b[c"));
  EXPECT_EQ(t.cursor(), (CursorPos{0, 0}));
}

TEST(Resize, WrappedLineReflowsWider) {
  Fixture f(10, 3);
  // Fifteen characters on ten columns, so row 0 wraps into row 1.
  f.feed("0123456789abcde");
  ASSERT_TRUE(f.term.row(0).wrapped());
  // At twenty columns they rejoin on one unwrapped row, and the cursor moves to follow the text.
  f.term.resize(20, 3);
  EXPECT_EQ(screen_text(f.term), "0123456789abcde||");
  EXPECT_FALSE(f.term.row(0).wrapped());
  EXPECT_EQ(f.term.cursor(), (CursorPos{0, 15}));
}

TEST(Resize, LineReflowsNarrowerAndBack) {
  Fixture f(20, 4);
  f.feed("0123456789abcde\r\nxy");
  // At five columns the 15 characters split into three rows, the first two marked as wrapped. "xy"
  // moves down to row 3.
  f.term.resize(5, 4);
  EXPECT_EQ(screen_text(f.term), "01234|56789|abcde|xy");
  EXPECT_TRUE(f.term.row(0).wrapped());
  EXPECT_TRUE(f.term.row(1).wrapped());
  EXPECT_FALSE(f.term.row(2).wrapped());
  EXPECT_EQ(f.term.cursor(), (CursorPos{3, 2}));
  // Widening rejoins the rows, and the cursor returns to the line it was on.
  f.term.resize(20, 4);
  EXPECT_EQ(screen_text(f.term), "0123456789abcde|xy||");
  EXPECT_EQ(f.term.cursor(), (CursorPos{1, 2}));
}

TEST(Resize, NarrowerPushesRowsIntoHistoryToKeepCursorVisible) {
  Fixture f(10, 3);
  f.feed("aaaaaaaaaa\r\nbbbbbbbbbb\r\ncc");
  // Each 10-character line becomes two rows, five rows in all with "cc". The two oldest go to
  // history so the cursor's row stays on the 3-row screen.
  f.term.resize(5, 3);
  EXPECT_EQ(f.term.history_size(), 2);
  EXPECT_EQ(row_text(f.term, -2), "aaaaa");
  EXPECT_TRUE(f.term.row(-2).wrapped());
  EXPECT_EQ(screen_text(f.term), "bbbbb|bbbbb|cc");
  EXPECT_EQ(f.term.cursor(), (CursorPos{2, 2}));
}

TEST(Resize, FewerRowsDropsBlankRowsBelowCursor) {
  Fixture f(10, 10);
  f.feed("a\r\nb\r\n$ ");
  // Going from 10 rows to 4 drops blank rows below the cursor first, so nothing enters history.
  f.term.resize(10, 4);
  EXPECT_EQ(f.term.history_size(), 0);
  EXPECT_EQ(screen_text(f.term), "a|b|$|");
  EXPECT_EQ(f.term.cursor(), (CursorPos{2, 2}));
}

TEST(Resize, MoreRowsPullHistoryBack) {
  Fixture f(10, 3);
  f.feed(numbered_lines(5));
  // Growing to 5 rows brings both history rows back, and the cursor moves down by the same two
  // rows.
  f.term.resize(10, 5);
  EXPECT_EQ(f.term.history_size(), 0);
  EXPECT_EQ(screen_text(f.term), "line0|line1|line2|line3|line4");
  EXPECT_EQ(f.term.cursor(), (CursorPos{4, 5}));
}

TEST(Resize, WideCharacterMovesWhole) {
  Fixture f(6, 3);
  // With 6 columns the wide character would need columns 5 and 6, so column 5 gets a leading
  // spacer and the character moves to the next row.
  f.feed("abcde\u4f60");  // the wide char does not fit at column 5
  EXPECT_EQ(screen_text(f.term), "abcde|\u4f60|");
  // At 7 columns the character fits after "abcde". At 5 columns, and again at 6, it moves to the
  // next row.
  f.term.resize(7, 3);
  EXPECT_EQ(screen_text(f.term), "abcde\u4f60||");
  f.term.resize(5, 3);
  EXPECT_EQ(screen_text(f.term), "abcde|\u4f60|");
  f.term.resize(6, 3);
  EXPECT_EQ(screen_text(f.term), "abcde|\u4f60|");
  EXPECT_TRUE(f.term.row(0)[5].has(flags::kLeadingWideCharSpacer));
}

TEST(Resize, PendingWrapSurvives) {
  Fixture f(5, 3);
  f.feed("abcde");
  // "abcde" fills the 5-column row and leaves the wrap pending. The pending state must survive the
  // resize so that "f" starts the next row.
  f.term.resize(5, 4);
  f.feed("f");
  EXPECT_EQ(screen_text(f.term), "abcde|f||");
}

TEST(Resize, AltScreenIsCutNotReflowed) {
  Fixture f(10, 3);
  f.feed("\x1b[?1049h0123456789ab");
  // The alternate screen is truncated rather than reflowed: "56789" on row 0 is cut away and "ab"
  // stays on row 1.
  f.term.resize(5, 3);
  EXPECT_EQ(screen_text(f.term), "01234|ab|");
  f.feed("\x1b[?1049l");
  EXPECT_EQ(screen_text(f.term), "||");
}

TEST(Resize, MarksAndColoursSurvive) {
  Fixture f(4, 3);
  // At 4 columns "e" with its mark starts row 1. Narrowing to 3 columns keeps it there after
  // reflow, with its mark and red foreground.
  f.feed("\x1b[31mabce\u0301fg");
  f.term.resize(3, 3);
  EXPECT_EQ(screen_text(f.term), "abc|e\u0301fg|");
  EXPECT_EQ(f.term.row(1)[0].fg, Color::named(NamedColor::Red));
  EXPECT_EQ(f.term.row(1)[0].marks, 1);
  EXPECT_EQ(f.term.row(1).marks(0), std::u32string(U"\u0301"));
  EXPECT_EQ(f.term.cursor(), (CursorPos{2, 0}));
}

TEST(Resize, TabStopsFollowTheWidth) {
  Fixture f(10, 1);
  // The stops must extend into the new width: three tabs reach column 24, and printing X leaves
  // the cursor at 25.
  f.term.resize(30, 1);
  f.feed("\t\t\tX");
  EXPECT_EQ(f.term.cursor().col, 25);
}

TEST(SharedTerminal, LockSerializesFeeders) {
  SharedTerminal shared(20, 5);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    // Each thread spins until go is set, so all four start feeding at once.
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      // Each thread has its own Processor, since parser state belongs to a single byte stream.
      Processor p;
      for (int i = 0; i < 200; ++i) {
        // The guard holds the lock for the whole advance call, so another thread's output never
        // splits a line.
        auto l = shared.lock();
        p.advance(*l, std::string_view("abc\r\n"));
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  // Every CR LF either moves the cursor down or scrolls a row into history, so 4 threads times 200
  // lines must sum to 800.
  const int rows = shared.with([](Terminal& t) { return t.history_size() + t.cursor().row; });
  EXPECT_EQ(rows, 800);
}

// Characters decoded whole from a buffer are printed in runs; the same bytes
// fed one at a time are decoded piecewise and printed one by one. Every cell,
// mark and the cursor must come out the same: wide characters at the right
// edge, marks on the row, insert mode, autowrap off, damaged sequences.
TEST(UnicodeRuns, SameAsByteByByte) {
  const std::string cases[] = {
      "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c caf\xc3\xa9 \xe2\x9a\xa0\xef\xb8\x8f \xe3\x81\x82\xe3\x82\x8a\r\n",
      "abcdefg\xe4\xbd\xa0\xe4\xbd\xa0\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x94\x80\xe2\x94\x80",
      "\xe2\x9a\xa0\xef\xb8\x8f\xc3\xa9\xcc\x81\xe4\xbd\xa0\x1b[1G\xc3\xa9\xc3\xa9\xc3\xa9",
      "\x1b[4hxyz\x1b[1G\xe4\xbd\xa0\xc3\xa9\x1b[4l\x1b[?7l\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0",
      "\xe4\xbd\xe4\xbd\xa0\xed\xa0\x80\xe0\x80\x80\xf0\x9f\x98\x80\xf4\x90\x80\x80\xc3\xa9\x1b[b",
      "\xe4\xbd\xa0x\x1b[2D\xc3\xa9\xc3\xa9\x1b[1;8H\xe4\xbd\xa0\xe4\xbd\xa0\xc3\xa9",
  };
  for (const std::string& text : cases) {
    // Traces the case's index, computed by pointer difference.
    SCOPED_TRACE(&text - cases);
    Terminal whole(9, 3);
    Terminal bytes(9, 3);
    Processor pw;
    Processor pb;
    // Feeds the whole buffer in one call, so characters are decoded in runs.
    pw.advance(whole, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Feeds one byte per call, so the decoder must carry partial characters between calls.
    for (char c : text) pb.advance(bytes, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&c), 1));
    EXPECT_EQ(whole.cursor().row, bytes.cursor().row);
    EXPECT_EQ(whole.cursor().col, bytes.cursor().col);
    ASSERT_EQ(whole.history_size(), bytes.history_size());
    for (int line = -whole.history_size(); line < whole.screen_rows(); ++line) {
      SCOPED_TRACE(line);
      const Row& a = whole.row(line);
      const Row& b = bytes.row(line);
      for (int x = 0; x < a.cols(); ++x) {
        EXPECT_EQ(a[x].ch, b[x].ch) << x;
        EXPECT_EQ(a[x].flags, b[x].flags) << x;
        EXPECT_EQ(a[x].marks, b[x].marks) << x;
      }
      EXPECT_EQ(testing::row_text(whole, line), testing::row_text(bytes, line));
      // Compares each row's stored marks by column and code point, in stored order.
      ASSERT_EQ(a.all_marks().size(), b.all_marks().size());
      for (std::size_t k = 0; k < a.all_marks().size(); ++k) {
        EXPECT_EQ(a.all_marks()[k].col, b.all_marks()[k].col);
        EXPECT_EQ(a.all_marks()[k].cp, b.all_marks()[k].cp);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::term
