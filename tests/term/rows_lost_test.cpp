// What the main screen lost in front of the rows it holds: a terminal
// remembers every row dropped or cleared, whatever its history holds now.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;

// Builds count lines "L1", "L2", ..., each padded with 'x' to width and ended with CR LF. For
// example, lines(2, 5) is "L1xxx\r\nL2xxx\r\n". A width shorter than the label leaves the label as
// it is.
std::string lines(int count, std::size_t width) {
  std::string s;
  for (int i = 1; i <= count; ++i) {
    std::string line = "L" + std::to_string(i);
    line.resize(std::max(width, line.size()), 'x');
    s += line + "\r\n";
  }
  return s;
}

TEST(RowsLost, CountsEveryRowDroppedOrClearedInFrontOfTheMainScreen) {
  // 20x4 with 10 history rows: 14 rows kept.
  struct Case {
    const char* what;
    std::function<void(Fixture&)> run;
    bool lost;
  };
  // Eight lines fill rows 0 to 7 and put the cursor on a ninth row, within the 14 kept. Twenty
  // lines need 21 rows, so 7 rows are dropped.
  const Case cases[] = {
      {"a history that never filled", [](Fixture& f) { f.feed(lines(8, 5)); }, false},
      {"a full history dropping rows", [](Fixture& f) { f.feed(lines(20, 5)); }, true},
      {"ESC[3J with an empty history", [](Fixture& f) { f.feed("a\r\n\x1b[3J"); }, true},
      {"ESC[3J on the alternate screen", [](Fixture& f) { f.feed(lines(3, 5) + "\x1b[?1049h\x1b[3J\x1b[?1049l"); },
       false},
      {"ESC[2J", [](Fixture& f) { f.feed(lines(3, 5) + "\x1b[H\x1b[2J"); }, false},
      {"clear", [](Fixture& f) { f.feed(lines(3, 5) + "\x1b[H\x1b[2J\x1b[3J"); }, true},
      {"a reset", [](Fixture& f) { f.feed(lines(3, 5) + "\x1b" "c"); }, true},
      {"widened after wrapped rows filled the history",
       [](Fixture& f) {
         // Each 30-character line takes two rows at 20 columns, 40 rows in all, so rows are
         // dropped.
         f.feed(lines(20, 30));  // two rows each
         // Only the 14 kept rows remain, and once rejoined they fill fewer rows than before. The
         // earlier drop must still count.
         f.term.resize(40, 4);   // one row each: the history is no longer full
       },
       true},
      {"narrowed past the history's bound, then widened",
       [](Fixture& f) {
         // Ten 18-character lines plus the cursor row take 11 rows, within 14.
         f.feed(lines(10, 18));
         // At 5 columns each line takes four rows, so rows past 14 are dropped. The count must
         // stay above zero after widening again.
         f.term.resize(5, 4);
         f.term.resize(20, 4);
       },
       true},
      {"narrowed within the history's bound", [](Fixture& f) {
         // At 10 columns three lines take two rows each, seven rows with the cursor row, so
         // nothing is dropped.
         f.feed(lines(3, 18));
         f.term.resize(10, 4);
       },
       false},
      {"older rows put in front, all kept", [](Fixture& f) {
         Fixture earlier(20, 4, 10);
         earlier.feed(lines(3, 5));
         f.feed(lines(3, 5));
         f.term.put_in_front(earlier.term);
       },
       false},
      {"older rows put in front, more than the history keeps", [](Fixture& f) {
         Fixture earlier(20, 4, 10);
         earlier.feed(lines(9, 5));
         // The two terminals' 9 + 9 lines plus the cursor row exceed the 14 rows kept, unlike the
         // 3 + 3 of the case before.
         f.feed(lines(9, 5));
         f.term.put_in_front(earlier.term);
       },
       true},
      {"older rows put in front from a terminal that lost rows itself", [](Fixture& f) {
         Fixture earlier(20, 4, 10);
         // The source dropped rows itself and then cleared its screen. Its loss must carry over
         // even though f wrote nothing.
         earlier.feed(lines(20, 5) + "\x1b[H\x1b[2J");
         f.term.put_in_front(earlier.term);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(20, 4, 10);
    c.run(f);
    // Checks only whether the count is nonzero, not its size.
    EXPECT_EQ(f.term.main_rows_lost() > 0, c.lost);
  }
}

}  // namespace
}  // namespace quorvane::term
