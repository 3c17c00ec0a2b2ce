// Older rows go in front of what the main screen holds, never onto the
// alternate screen: a full-screen program's display stays as it is, and the
// rows are there, in order, once it leaves.
#include <gtest/gtest.h>

#include <string>

#include "term/rows_copy.h"
#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;

// The main screen's rows, history first, joined with '|' (blank rows at the
// end left out).
std::string main_text(const Terminal& t) {
  const RowsCopy rows = copy_main_rows(t, static_cast<std::size_t>(t.main_grid().total_rows()));
  std::string s;
  int last = rows.screen_rows() - 1;
  auto text = [&](int line) {
    const Row& r = rows.row(line);
    std::string out;
    for (int x = 0; x < r.occupied(); ++x) out += r[x].ch == 0 ? ' ' : static_cast<char>(r[x].ch);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  while (last >= -rows.history_size() && text(last).empty()) --last;
  for (int line = -rows.history_size(); line <= last; ++line) {
    if (line > -rows.history_size()) s += '|';
    s += text(line);
  }
  return s;
}

TEST(PutInFront, OnTheMainScreenWhicheverScreenIsActive) {
  struct Case {
    const char* what;
    const char* printed;     // by the program before the rows go in front
    const char* shown;       // the active screen right after
    const char* after;       // printed by the program afterwards
    const char* main;        // the main screen (history first) at the end
  };
  const Case cases[] = {
      {"on the main screen", "$ ls\r\nfile\r\n$ ", "OLD-1|OLD-2|$ ls|file|$|", "x", "OLD-1|OLD-2|$ ls|file|$ x"},
      {"an empty main screen", "", "OLD-1|OLD-2||||", "$ ", "OLD-1|OLD-2|$"},
      {"under a full-screen program", "$ less\r\n\x1b[?1049h\x1b[2;5r\x1b[HFULL", "FULL|||||",
       "\x1b[?1049l$ ", "OLD-1|OLD-2|$ less|$"},
      // The program's blank rows above what it drew stay its own: what it
      // writes there afterwards never lands on the older rows.
      {"a cleared screen, a line drawn low, the cursor back at the top",
       "\x1b[H\x1b[2J\x1b[5;1HBOTTOM\x1b[1;1H", "||||BOTTOM|", "OVER\r\n", "OLD-1|OLD-2|OVER||||BOTTOM"},
      {"a line drawn in the middle, the cursor a row above it", "\x1b[3;1HMID\x1b[2;1H", "OLD-1|OLD-2|||MID|",
       "UP", "OLD-1|OLD-2||UP|MID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture old(20, 6);
    old.feed("OLD-1\r\nOLD-2\r\n");
    Fixture t(20, 6);
    t.feed(c.printed);
    const bool alt = t.term.alt_screen_active();
    t.term.put_in_front(old.term);
    EXPECT_EQ(t.term.alt_screen_active(), alt);
    EXPECT_EQ(testing::screen_text(t.term), c.shown);
    // The program goes on where it was, with its own scroll region.
    if (alt) {
      EXPECT_EQ(t.term.cursor(), (CursorPos{0, 4}));
      EXPECT_EQ(t.term.scroll_top(), 1);
    }
    t.feed(c.after);
    EXPECT_EQ(main_text(t.term), c.main);
  }
}

// The rows taken are the main screen's, with its history, even while the
// source shows a full-screen program.
TEST(PutInFront, TakesTheMainScreenOfASourceOnItsAlternateScreen) {
  Fixture old(20, 3);
  old.feed("A\r\nB\r\nC\r\nD\r\n\x1b[?1049hFULL");
  Fixture t(20, 3);
  t.feed("$ ");
  t.term.put_in_front(old.term);
  EXPECT_EQ(main_text(t.term), "A|B|C|D|$");
}

}  // namespace
}  // namespace quorvane::term
