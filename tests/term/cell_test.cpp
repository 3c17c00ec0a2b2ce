// Cell attributes: SGR combinations, colour kinds, wide characters, marks.
#include <gtest/gtest.h>

#include "term_test_util.h"

namespace quorvane::term {
namespace {

using testing::Fixture;
namespace fl = flags;

// The pen's colours at the start; a case expects them when its sequence set nothing or reset.
constexpr Color kDefFg = Color::default_fg();
constexpr Color kDefBg = Color::default_bg();
Color named(NamedColor n) { return Color::named(n); }

struct SgrCase {
  const char* name;
  std::string input;  // the SGR sequences, then "X" is printed
  Color fg;
  Color bg;
  std::uint16_t flags;
};

class SgrTable : public ::testing::TestWithParam<SgrCase> {};

// Prints "X" right after the case's sequence, so row 0, column 0 holds the styled character.
TEST_P(SgrTable, CellCarriesStyle) {
  const SgrCase& c = GetParam();
  Fixture f(20, 2);
  f.feed(c.input + "X");
  const Cell& cell = f.term.row(0)[0];
  EXPECT_EQ(cell.ch, U'X') << c.name;
  EXPECT_EQ(cell.fg, c.fg) << c.name;
  EXPECT_EQ(cell.bg, c.bg) << c.name;
  EXPECT_EQ(cell.flags, c.flags) << c.name;
}

// Each case is checked only by the first cell. In "reset inside list", 1 and 31 apply, 0 clears
// both, and 32 leaves green. In "cancel each", italic, underline, inverse, hidden and strikeout
// are cleared, but bold stays because 22 is not sent. In "underline colour ignored", 58;2;1;2;3 is
// consumed and the trailing 1 still sets bold. Index 300 is above 255 and leaves the default.
const SgrCase kSgrCases[] = {
    {"none", "", kDefFg, kDefBg, 0},
    {"named red", "\x1b[31m", named(NamedColor::Red), kDefBg, 0},
    {"indexed 1 is not red", "\x1b[38;5;1m", Color::indexed(1), kDefBg, 0},
    {"indexed colon form", "\x1b[38:5:200m", Color::indexed(200), kDefBg, 0},
    {"rgb fg", "\x1b[38;2;10;20;30m", Color::rgb(10, 20, 30), kDefBg, 0},
    {"rgb colon with colourspace", "\x1b[38:2::1:2:3m", Color::rgb(1, 2, 3), kDefBg, 0},
    {"rgb colon without colourspace", "\x1b[48:2:4:5:6m", kDefFg, Color::rgb(4, 5, 6), 0},
    {"rgb bg then bold", "\x1b[48;2;10;20;30;1m", kDefFg, Color::rgb(10, 20, 30), fl::kBold},
    {"bright named", "\x1b[92;103m", named(NamedColor::BrightGreen), named(NamedColor::BrightYellow), 0},
    {"named bg", "\x1b[44m", kDefFg, named(NamedColor::Blue), 0},
    {"default resets colours", "\x1b[31;42m\x1b[39;49m", kDefFg, kDefBg, 0},
    {"all rendition flags", "\x1b[1;2;3;4;7;8;9m", kDefFg, kDefBg,
     fl::kBold | fl::kDim | fl::kItalic | fl::kUnderline | fl::kInverse | fl::kHidden | fl::kStrikeout},
    {"22 clears bold and dim", "\x1b[1;2;3m\x1b[22m", kDefFg, kDefBg, fl::kItalic},
    {"cancel each", "\x1b[1;3;4;7;8;9m\x1b[23;24;27;28;29m", kDefFg, kDefBg, fl::kBold},
    {"double underline", "\x1b[21m", kDefFg, kDefBg, fl::kDoubleUnderline},
    {"curly underline", "\x1b[4:3m", kDefFg, kDefBg, fl::kUndercurl},
    {"dotted replaces single", "\x1b[4m\x1b[4:4m", kDefFg, kDefBg, fl::kDottedUnderline},
    {"dashed", "\x1b[4:5m", kDefFg, kDefBg, fl::kDashedUnderline},
    {"underline off by 4:0", "\x1b[4m\x1b[4:0m", kDefFg, kDefBg, 0},
    {"reset by 0", "\x1b[1;31;44m\x1b[0m", kDefFg, kDefBg, 0},
    {"reset by empty", "\x1b[1;31;44m\x1b[m", kDefFg, kDefBg, 0},
    {"reset inside list", "\x1b[1;31;0;32m", named(NamedColor::Green), kDefBg, 0},
    {"underline colour ignored", "\x1b[58;2;1;2;3;1m", kDefFg, kDefBg, fl::kBold},
    {"out of range index ignored", "\x1b[38;5;300m", kDefFg, kDefBg, 0},
    {"fg and bg kinds mixed", "\x1b[38;5;9;41m", Color::indexed(9), named(NamedColor::Red), 0},
};

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_': "22 clears bold and dim" gives "22_clears_bold_and_dim".
INSTANTIATE_TEST_SUITE_P(Sgr, SgrTable, ::testing::ValuesIn(kSgrCases),
                         [](const ::testing::TestParamInfo<SgrCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Cells, SgrRedAndIndexedOneStayDistinct) {
  Fixture f(10, 1);
  f.feed("\x1b[31mA\x1b[38;5;1mB");
  EXPECT_NE(f.term.row(0)[0].fg, f.term.row(0)[1].fg);
}

// The wide character's spacer carries the same colour, and the cell after it stays default.
TEST(Cells, WideCharacterTakesCellAndSpacer) {
  Fixture f(10, 1);
  f.feed("\x1b[31m\u4f60");
  const Row& r = f.term.row(0);
  EXPECT_EQ(r[0].ch, U'\u4f60');
  EXPECT_EQ(r[0].flags, fl::kWideChar);
  EXPECT_EQ(r[0].fg, named(NamedColor::Red));
  EXPECT_EQ(r[1].flags, fl::kWideCharSpacer);
  EXPECT_EQ(r[1].fg, named(NamedColor::Red));
  EXPECT_TRUE(r[2].is_default_blank());
}

// On 5 columns, "abcd" fills columns 0 to 3, so the wide character cannot fit at column 4. That
// cell becomes a leading spacer carrying the wrap mark, and the character starts row 1.
TEST(Cells, WideCharacterAtRightMarginLeavesLeadingSpacerAndWrapMark) {
  Fixture f(5, 2);
  f.feed("abcd\u4f60");
  const Row& r0 = f.term.row(0);
  EXPECT_TRUE(r0[4].has(fl::kLeadingWideCharSpacer));
  EXPECT_TRUE(r0[4].has(fl::kWrapline));
  EXPECT_TRUE(r0.wrapped());
  const Row& r1 = f.term.row(1);
  EXPECT_EQ(r1[0].ch, U'\u4f60');
  EXPECT_TRUE(r1[0].has(fl::kWideChar));
  EXPECT_TRUE(r1[1].has(fl::kWideCharSpacer));
  EXPECT_FALSE(r1.wrapped());
}

// Here "abc" leaves columns 3 and 4 free, so the wide character fits. The wrap mark goes on its
// spacer when "x" wraps to row 1.
TEST(Cells, WideCharacterInLastTwoColumnsFitsAndWrapsAfter) {
  Fixture f(5, 2);
  f.feed("abc\u4f60x");
  const Row& r0 = f.term.row(0);
  EXPECT_TRUE(r0[3].has(fl::kWideChar));
  EXPECT_TRUE(r0[4].has(fl::kWideCharSpacer));
  EXPECT_TRUE(r0[4].has(fl::kWrapline));
  EXPECT_EQ(f.term.row(1)[0].ch, U'x');
}

// Two wide characters fill columns 0 to 3. X at column 1 lands on the first one's spacer and
// blanks column 0. Y at column 2 lands on the second one's lead and blanks its spacer at column 3.
TEST(Cells, OverwritingHalfAWideCharacterClearsTheOtherHalf) {
  Fixture f(10, 1);
  f.feed("\u4f60\u597d\x1b[1;2HX\x1b[1;3HY");
  const Row& r = f.term.row(0);
  EXPECT_EQ(r[0].ch, U' ');
  EXPECT_FALSE(r[0].has(fl::kWideChar));
  EXPECT_EQ(r[1].ch, U'X');
  EXPECT_EQ(r[2].ch, U'Y');
  EXPECT_EQ(r[3].ch, U' ');
  EXPECT_FALSE(r[3].has(fl::kWideCharSpacer));
}

// On 5 columns, row 0 "abcde" wraps into row 1 "fg". Then "hijkl" fills row 2 exactly, and CR LF
// moves down without a wrap mark.
TEST(Cells, WrapMarkOnlyWhereTextContinues) {
  Fixture f(5, 4);
  f.feed("abcdefg\r\nhijkl\r\nm");
  EXPECT_TRUE(f.term.row(0).wrapped());
  EXPECT_FALSE(f.term.row(1).wrapped());
  EXPECT_FALSE(f.term.row(2).wrapped());  // exactly full, then CR LF
  EXPECT_FALSE(f.term.row(3).wrapped());
  // Only the last cell carries the mark.
  EXPECT_FALSE(f.term.row(0)[3].has(fl::kWrapline));
}

// EL from column 0 clears the cell holding the wrap mark, so the row no longer reads as wrapped.
TEST(Cells, ErasingTheLastCellRemovesTheWrapMark) {
  Fixture f(5, 2);
  f.feed("abcdefg\x1b[1;1H\x1b[K");
  EXPECT_FALSE(f.term.row(0).wrapped());
}

// Combining marks attach to the cell before them: two to "e" at column 0, one to the wide
// character whose lead is column 1, and none to "z" at column 3.
TEST(Cells, CombiningMarksStayWithTheirCell) {
  Fixture f(10, 1);
  f.feed("e\u0301\u0302\u4f60\u0308z");
  const Row& r = f.term.row(0);
  EXPECT_EQ(r.marks(0), std::u32string(U"\u0301\u0302"));
  EXPECT_EQ(r.marks(1), std::u32string(U"\u0308"));  // the wide character's cell
  EXPECT_TRUE(r.marks(3).empty());
  EXPECT_EQ(r[3].ch, U'z');
  // Overwriting the cell drops its marks.
  f.feed("\x1b[1;1Hq");
  EXPECT_TRUE(f.term.row(0).marks(0).empty());
  EXPECT_EQ(f.term.row(0).marks(1), std::u32string(U"\u0308"));
}

// EL 2 fills with the pen's background only; foreground and flags stay default.
TEST(Cells, EraseUsesBackgroundOfPen) {
  Fixture f(6, 2);
  f.feed("\x1b[44m\x1b[2K");
  const Row& r = f.term.row(0);
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(r[x].bg, named(NamedColor::Blue));
    EXPECT_EQ(r[x].fg, kDefFg);
    EXPECT_EQ(r[x].flags, 0);
  }
}

// An SGR sequence and a three-byte UTF-8 character are each split across feeds, so partial input
// must be kept between feeds for both to apply.
TEST(Cells, SplitSequencesAcrossFeeds) {
  Fixture f(10, 1);
  f.feed("\x1b[3").feed("1mA").feed("\xe4\xbd").feed("\xa0");
  const Row& r = f.term.row(0);
  EXPECT_EQ(r[0].fg, named(NamedColor::Red));
  EXPECT_EQ(r[1].ch, U'\u4f60');
}

}  // namespace
}  // namespace quorvane::term
