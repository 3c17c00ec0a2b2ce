// The grid against a table of byte sequences and the screens they produce.
#include <gtest/gtest.h>

#include <string>

#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;
using testing::screen_text;

// One row of the table. A fresh terminal of cols by rows is fed input, then its screen text and
// cursor are compared against the expected values.
struct ScreenCase {
  const char* name;
  int cols;
  int rows;
  std::string input;
  // Each row's trailing spaces are cut, so a blank row is empty: a 3-row screen holding only
  // "hello" reads "hello||".
  std::string screen;  // rows joined with '|'
  // The cursor fields are zero-based. "exact fill keeps cursor on last column" expects column 4 on
  // a 5-column screen, because the wrap is only pending.
  int cursor_row;
  int cursor_col;
};

// Value-parameterised fixture, so each ScreenCase becomes its own test.
class ScreenTable : public ::testing::TestWithParam<ScreenCase> {};

// Runs with the default scrollback. The case name is streamed into each failure, so the failing
// row of the table is named.
TEST_P(ScreenTable, ProducesScreen) {
  const ScreenCase& c = GetParam();
  Fixture f(c.cols, c.rows);
  f.feed(c.input);
  EXPECT_EQ(screen_text(f.term), c.screen) << c.name;
  EXPECT_EQ(f.term.cursor().row, c.cursor_row) << c.name;
  EXPECT_EQ(f.term.cursor().col, c.cursor_col) << c.name;
}

// In "bare lf keeps column", LF moves down without returning, so "cd" starts at column 2, giving "
// cd" with the cursor at (1, 4). In "cup clamps", row and column 99 clamp to (2, 9), and X lands
// there.
const ScreenCase kScreenCases[] = {
    {"plain", 10, 3, "hello", "hello||", 0, 5},
    {"crlf", 10, 3, "ab\r\ncd", "ab|cd|", 1, 2},
    {"bare lf keeps column", 10, 3, "ab\ncd", "ab|  cd|", 1, 4},
    {"autowrap", 5, 3, "abcdefg", "abcde|fg|", 1, 2},
    {"pending wrap then cr lf", 5, 3, "abcde\r\nx", "abcde|x|", 1, 1},
    {"exact fill keeps cursor on last column", 5, 3, "abcde", "abcde||", 0, 4},
    {"no autowrap overwrites last column", 5, 2, "\x1b[?7labcdefg", "abcdg|", 0, 4},
    {"scroll at bottom", 5, 2, "a\r\nb\r\nc", "b|c", 1, 1},
    {"cup", 10, 3, "\x1b[2;3HX", "|  X|", 1, 3},
    {"cup clamps", 10, 3, "\x1b[99;99HX", "||         X", 2, 9},
    {"cursor moves", 10, 3, "\x1b[3;5H\x1b[2A\x1b[3D\x1b[CX", "  X||", 0, 3},
    {"cha and vpa", 10, 3, "\x1b[4G\x1b[3dX", "||   X", 2, 4},
    {"cnl cpl", 10, 3, "abc\x1b[2Ex\x1b[1Fy", "abc|y|x", 1, 1},
    {"erase line to end", 10, 2, "abcdef\x1b[1;3H\x1b[K", "ab|", 0, 2},
    {"erase line to start", 10, 2, "abcdef\x1b[1;3H\x1b[1K", "   def|", 0, 2},
    {"erase whole line", 10, 2, "abcdef\x1b[1;3H\x1b[2K", "|", 0, 2},
    {"erase below", 10, 3, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", "aaa|b|", 1, 1},
    {"erase above", 10, 3, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", "|  b|ccc", 1, 1},
    {"erase chars", 10, 1, "abcdef\x1b[1;2H\x1b[3X", "a   ef", 0, 1},
    {"insert chars", 10, 1, "abcdef\x1b[1;2H\x1b[2@", "a  bcdef", 0, 1},
    {"insert chars pushes out", 6, 1, "abcdef\x1b[1;2H\x1b[2@", "a  bcd", 0, 1},
    {"delete chars", 10, 1, "abcdef\x1b[1;2H\x1b[2P", "adef", 0, 1},
    {"insert mode", 10, 1, "abc\x1b[1;2H\x1b[4hXY\x1b[4l", "aXYbc", 0, 3},
    {"insert lines", 5, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L", "a||b|c", 1, 0},
    {"delete lines", 5, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[2M", "a|d||", 1, 0},
    {"scroll region lf", 5, 4, "\x1b[2;3r\x1b[1;1Ha\r\nb\r\nc\r\nd\r\ne", "a|d|e|", 2, 1},
    {"scroll region su sd", 5, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[S", "a|c||d", 0, 0},
    {"scroll region sd", 5, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[T", "a||b|d", 0, 0},
    {"reverse index at top of region", 5, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1bM", "a||b|d", 1, 0},
    {"reverse index at top of screen", 5, 3, "a\r\nb\x1b[1;1H\x1bMx", "x|a|b", 0, 1},
    {"origin mode", 5, 4, "\x1b[2;3r\x1b[?6h\x1b[1;1HX\x1b[9;1HY", "|X|Y|", 2, 1},
    {"tab stops", 20, 1, "\tX\tY", "        X       Y", 0, 17},
    {"set and clear tab stops", 20, 1, "\x1b[3g\x1b[1;4H\x1bH\r\tX", "   X", 0, 4},
    {"tab stops at last column", 10, 1, "\x1b[3g\tX", "         X", 0, 9},
    {"back tab", 20, 1, "\x1b[1;12H\x1b[ZX", "        X", 0, 9},
    {"save restore cursor", 10, 2, "\x1b[2;3H\x1b" "7\x1b[1;1Hab\x1b" "8X", "ab|  X", 1, 3},
    {"save restore csi s u", 10, 2, "\x1b[2;3H\x1b[s\x1b[1;1Hab\x1b[uX", "ab|  X", 1, 3},
    {"backspace", 10, 1, "abc\b\bX", "aXc", 0, 2},
    {"repeat", 10, 1, "a\x1b[3b", "aaaa", 0, 4},
    {"dec line drawing", 10, 1, "\x1b(0qx\x1b(Bq", "\u2500\u2502q", 0, 3},
    {"shift out uses g1", 10, 1, "\x1b)0a\x0eq\x0fq", "a\u2500q", 0, 3},
    {"decaln", 3, 2, "\x1b#8", "EEE|EEE", 0, 0},
    {"wide char", 10, 1, "\u4f60\u597d", "\u4f60\u597d", 0, 4},
    {"wide char at right margin", 5, 2, "abcd\u4f60", "abcd|\u4f60", 1, 2},
    {"combining mark", 10, 1, "e\u0301x", "e\u0301x", 0, 2},
    {"variation selector after narrow symbol", 10, 1, "\u26a0\ufe0f!", "\u26a0\ufe0f!", 0, 2},
    {"invalid utf8", 10, 1, "a\xff" "b\xe4\xbd" "c", "a\ufffdb\ufffdc", 0, 5},
    {"overlong utf8", 10, 1, "\xc0\xaf" "x", "\ufffd\ufffdx", 0, 3},
    {"csi ignored inside", 10, 1, "a\x1b[?1;2;3;4$zb", "ab", 0, 2},
    {"osc and dcs swallowed", 10, 1, "a\x1b]0;title\x07" "b\x1bP1$qm\x1b\\c\x1b_apc\x1b\\d", "abcd", 0, 4},
    {"c0 inside csi executes", 10, 2, "a\x1b[2\nBx", "a| x", 1, 2},
    {"can aborts sequence", 10, 1, "a\x1b[3\x18" "1mb", "a1mb", 0, 4},
    {"reset", 10, 2, "abc\x1b" "c", "|", 0, 0},
    {"ed 2 keeps cursor", 10, 2, "abc\r\nde\x1b[2J", "|", 1, 2},
};

// Registers each entry under a name built from its name field. Names must stay unique after
// rewriting, since gtest rejects duplicate parameter names.
INSTANTIATE_TEST_SUITE_P(Grid, ScreenTable, ::testing::ValuesIn(kScreenCases),
                         [](const ::testing::TestParamInfo<ScreenCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace quorvane::term
