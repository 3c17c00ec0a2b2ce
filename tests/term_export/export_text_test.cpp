/*
 * Tests export_text, which turns a terminal's history and screen into text with SGR escapes. Each
 * logical line becomes one text line, with its wrapped rows joined, and leading and trailing empty
 * lines are dropped. The cursor is given as an optional line and column in that text. Each test
 * builds a terminal from bytes with make_terminal and compares the exact output. An optional limit
 * bounds the rows taken from history but never the screen.
 */
#include "term_export/export_text.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace quorvane::term_export {
namespace {

using testing::make_terminal;
using testing::numbered_lines;

// Expected export of the numbered lines from to to-1: "line i" joined by newlines, with none after
// the last.
std::string joined(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += (i == from ? "" : "\n") + std::string("line ") + std::to_string(i);
  return s;
}

// Exports a fresh terminal fed these bytes, with no row limit.
std::string exported(std::string_view bytes, int cols = 80, int rows = 24) {
  return export_text(make_terminal(cols, rows, bytes), std::nullopt).text;
}

struct SgrCase {
  std::string name;
  std::string input;
  std::string expected;
  int cols = 80;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const SgrCase& c, std::ostream* os) { *os << c.name; }

class ExportSgr : public ::testing::TestWithParam<SgrCase> {};

TEST_P(ExportSgr, ByteForByte) { EXPECT_EQ(exported(GetParam().input, GetParam().cols), GetParam().expected); }

// A full row of the costliest cells there are: every flag on and off again
// by turns, each cell with its own RGB foreground and background and a
// three-byte character. Exported as printed, with the closing reset.
SgrCase costliest_row() {
  // cols defaults to 80, so the loop fills exactly one row.
  SgrCase c{"costliest_cells_fill_a_row", "", ""};
  for (int i = 0; i < c.cols; ++i) {
    if (i % 2 == 0) {
      c.input += "\x1b[1;2;3;4;7;8;9;38;2;255;255;" + std::to_string(255 - i) + ";48;2;254;254;" +
                 std::to_string(254 - i) + "m\xe2\x82\xac";
    } else {
      c.input += "\x1b[0;38;2;200;200;" + std::to_string(100 + i) + ";48;2;201;201;" + std::to_string(101 + i) +
                 "m\xe2\x82\xac";
    }
  }
  // Each SGR the exporter writes here matches the input, so the output is the input plus the
  // closing reset.
  c.expected = c.input + "\x1b[0m";
  return c;
}

// The expected strings show the rules. After the last cell only what is set gets reset: 39 for
// foreground, 49 for background, 0 when a flag is on. Dropping a flag rewrites the remaining state
// after 0, and flags come out in ascending order. A default colour writes nothing. A wide
// character appears once and combining marks not at all. A wrapped row ends with a full reset and
// the next row restates its colour. A colour set after the last character is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportSgr,
    ::testing::Values(
        SgrCase{"plain", "hello", "hello"},
        SgrCase{"red_then_default", "\x1b[31mab\x1b[0m", "\x1b[31mab\x1b[39m"},
        SgrCase{"indexed_not_named", "\x1b[38;5;3mX", "\x1b[38;5;3mX\x1b[39m"},
        SgrCase{"bold_then_plain_red", "\x1b[1;31mA\x1b[22mB", "\x1b[1;31mA\x1b[0;31mB\x1b[39m"},
        SgrCase{"dim", "\x1b[2mX\x1b[0m", "\x1b[2mX\x1b[0m"},
        SgrCase{"hidden", "\x1b[8mX\x1b[0m", "\x1b[8mX\x1b[0m"},
        SgrCase{"rgb_background", "\x1b[48;2;10;20;30mX\x1b[0m", "\x1b[48;2;10;20;30mX\x1b[49m"},
        SgrCase{"rgb_foreground", "\x1b[38;2;1;2;3mX", "\x1b[38;2;1;2;3mX\x1b[39m"},
        SgrCase{"bright", "\x1b[91mA\x1b[102mB", "\x1b[91mA\x1b[102mB\x1b[39;49m"},
        SgrCase{"flags_in_order", "\x1b[9;8;7;4;3;2;1mZ", "\x1b[1;2;3;4;7;8;9mZ\x1b[0m"},
        SgrCase{"flag_added_keeps_state", "\x1b[1mA\x1b[4mB\x1b[0m", "\x1b[1mA\x1b[4mB\x1b[0m"},
        SgrCase{"coloured_spaces_stay", "\x1b[41m  \x1b[0m", "\x1b[41m  \x1b[49m"},
        SgrCase{"blank_between_words", "a  b", "a  b"},
        SgrCase{"default_colour_explicit", "\x1b[39mA", "A"},
        SgrCase{"wide_char_once", "\xe4\xb8\xad" "x", "\xe4\xb8\xad" "x"},
        SgrCase{"marks_not_exported", "e\xcc\x81x", "ex"},
        SgrCase{"empty_lines_inside_kept", "\r\n\r\na\r\n\r\nb\r\n\r\n", "a\n\nb"},
        SgrCase{"trailing_nbsp_trimmed", "a\xc2\xa0", "a"},
        // Every cell its own colour, wrapped at 16 columns; flags, indexed,
        // bright and RGB colours changing from cell to cell; coloured
        // spaces; a colour set after the last character.
        SgrCase{"every_cell_its_own_colour",
                "\x1b[38;2;0;0;255ma\x1b[38;2;13;29;254mb\x1b[38;2;26;58;253mc\x1b[38;2;39;87;252md\x1b"
                "[38;2;52;116;251me\x1b[38;2;65;145;250mf\x1b[38;2;78;174;249mg\x1b[38;2;91;203;248mh\x1b"
                "[38;2;104;232;247mi\x1b[38;2;117;5;246mj\x1b[38;2;130;34;245mk\x1b[38;2;143;63;244ml\x1b"
                "[38;2;156;92;243mm\x1b[38;2;169;121;242mn\x1b[38;2;182;150;241mo\x1b[38;2;195;179;240mp\x1b"
                "[38;2;208;208;239mq\x1b[38;2;221;237;238mr\x1b[38;2;234;10;237ms\x1b[38;2;247;39;236mt\x1b"
                "[0m\r\n\x1b[1;38;2;1;2;3;48;2;250;251;252mA\x1b[2;38;5;17mB\x1b[22;3;48;5;230mC\x1b"
                "[4;91mD\x1b[24;7;104m\xe4\xb8\xad\x1b[8;38;2;0;0;0mF\x1b[28;9;48;2;9;99;199mG\x1b"
                "[0;33;44mH\x1b[38;2;7;8;9;49mI\x1b[0m\r\n\x1b[48;2;1;2;3m   \x1b[0m\r\n"
                "end \x1b[95m",
                "\x1b[38;2;0;0;255ma\x1b[38;2;13;29;254mb\x1b[38;2;26;58;253mc\x1b[38;2;39;87;252md\x1b"
                "[38;2;52;116;251me\x1b[38;2;65;145;250mf\x1b[38;2;78;174;249mg\x1b[38;2;91;203;248mh\x1b"
                "[38;2;104;232;247mi\x1b[38;2;117;5;246mj\x1b[38;2;130;34;245mk\x1b[38;2;143;63;244ml\x1b"
                "[38;2;156;92;243mm\x1b[38;2;169;121;242mn\x1b[38;2;182;150;241mo\x1b[38;2;195;179;240mp\x1b"
                "[0m\x1b[38;2;208;208;239mq\x1b[38;2;221;237;238mr\x1b[38;2;234;10;237ms\x1b"
                "[38;2;247;39;236mt\x1b[39m\n\x1b[1;38;2;1;2;3;48;2;250;251;252mA\x1b[2;38;5;17mB\x1b"
                "[0;3;38;5;17;48;5;230mC\x1b[4;91mD\x1b[0;3;7;91;104m\xe4\xb8\xad\x1b"
                "[8;38;2;0;0;0mF\x1b[0;3;7;9;38;2;0;0;0;48;2;9;99;199mG\x1b[0;33;44mH\x1b[38;2;7;8;9;49mI\x1b"
                "[39m\n\x1b[48;2;1;2;3m   \x1b[49m\nend",
                16},
        costliest_row()),
    [](const ::testing::TestParamInfo<SgrCase>& i) { return std::string(i.param.name); });

TEST(ExportText, BlankScreenIsEmptyWithoutCursor) {
  const ExportedText e = export_text(make_terminal(80, 24, ""), std::nullopt);
  EXPECT_EQ(e.text, "");
  EXPECT_FALSE(e.cursor.has_value());
}

TEST(ExportText, CursorOnLastLine) {
  const ExportedText e = export_text(make_terminal(80, 24, "one\r\ntwo"), std::nullopt);
  EXPECT_EQ(e.text, "one\ntwo");
  ASSERT_TRUE(e.cursor.has_value());
  EXPECT_EQ(*e.cursor, (TextCursor{1, 3}));
}

TEST(ExportText, CursorBelowTextIsDroppedWithItsLine) {
  // The cursor sits on an empty row at the end, and dropping that row drops the cursor with it.
  const ExportedText e = export_text(make_terminal(80, 24, "one\r\n\r\n"), std::nullopt);
  EXPECT_EQ(e.text, "one");
  EXPECT_FALSE(e.cursor.has_value());
}

TEST(ExportText, LeadingEmptyLinesShiftTheCursor) {
  const ExportedText e = export_text(make_terminal(80, 24, "\r\n\r\nab"), std::nullopt);
  EXPECT_EQ(e.text, "ab");
  EXPECT_EQ(e.cursor, (TextCursor{0, 2}));
}

TEST(ExportText, WrappedLineIsOneLineWithResetsAtWrapPoints) {
  const std::string a(80, 'a'), b(80, 'b'), c(40, 'c');
  const ExportedText e = export_text(make_terminal(80, 24, a + b + c), std::nullopt);
  EXPECT_EQ(e.text, a + "\x1b[0m" + b + "\x1b[0m" + c);
  // The cursor on the third row of the line: column 40 plus two rows of 80.
  EXPECT_EQ(e.cursor, (TextCursor{0, 200}));
}

TEST(ExportText, WrappedRowIsNotTrimmed) {
  // The row ends in spaces and wraps: its spaces stay.
  const std::string first = std::string(70, 'x') + std::string(10, ' ');
  // 70 x's and 10 spaces fill the 80 columns, so y wraps onto the next row.
  const ExportedText e = export_text(make_terminal(80, 24, first + "y"), std::nullopt);
  EXPECT_EQ(e.text, first + "\x1b[0my");
}

TEST(ExportText, CursorOnRowAfterWrappedLineHasGridColumn) {
  const std::string a(85, 'a');
  const ExportedText e = export_text(make_terminal(80, 24, a + "\r\nxyz"), std::nullopt);
  EXPECT_EQ(e.text, std::string(80, 'a') + "\x1b[0m" + std::string(5, 'a') + "\nxyz");
  EXPECT_EQ(e.cursor, (TextCursor{1, 3}));
}

TEST(ExportText, LimitNeverCutsIntoTheScreen) {
  auto t = make_terminal(80, 24, numbered_lines(0, 100));
  const ExportedText e = export_text(t, std::size_t{10});
  // 100 lines on 24 rows: 76 in history; the screen shows lines 76..99.
  EXPECT_EQ(e.text, joined(76, 100));
  EXPECT_EQ(e.cursor, (TextCursor{23, 7}));
}

TEST(ExportText, LimitTakesNewestHistoryRows) {
  // 1024 lines on 24 rows: 1000 history rows.
  auto t = make_terminal(80, 24, numbered_lines(0, 1024));
  EXPECT_EQ(t->with([](term::Terminal& x) { return x.history_size(); }), 1000);
  const ExportedText e = export_text(t, std::size_t{200});
  EXPECT_EQ(e.text, joined(824, 1024));
  EXPECT_EQ(e.cursor, (TextCursor{199, 9}));
}

TEST(ExportText, NoLimitExportsEverything) {
  auto t = make_terminal(80, 24, numbered_lines(0, 1024));
  EXPECT_EQ(export_text(t, std::nullopt).text, joined(0, 1024));
  // A limit above the 1024 rows present gives the same text as no limit.
  EXPECT_EQ(export_text(t, std::size_t{100000}).text, joined(0, 1024));
}

TEST(ExportText, NullHandleExportsNothing) {
  // An empty handle gives empty text and no cursor, whatever the limit.
  const ExportedText e = export_text(std::shared_ptr<term::SharedTerminal>{}, std::size_t{5});
  EXPECT_EQ(e.text, "");
  EXPECT_FALSE(e.cursor.has_value());
}

}  // namespace
}  // namespace quorvane::term_export
