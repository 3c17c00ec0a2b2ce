/*
 * Tests write_sgr_color, which appends a colour's SGR parameters for foreground or background to a
 * string.
 */
#include "term_export/sgr.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::term_export {
namespace {

using term::Color;
using term::NamedColor;

struct ColorCase {
  Color color;
  const char* fg;
  const char* bg;
};

TEST(WriteSgrColor, Table) {
  // Named colours map to 30 to 37 or 90 to 97, with backgrounds ten higher. Dim colours map to
  // their normal colour, and special names map to the default 39 or 49. Indexed colours use 38;5
  // or 48;5, and RGB colours use 38;2 or 48;2.
  const ColorCase cases[] = {
      {Color::named(NamedColor::Black), "30", "40"},
      {Color::named(NamedColor::White), "37", "47"},
      {Color::named(NamedColor::BrightBlack), "90", "100"},
      {Color::named(NamedColor::BrightWhite), "97", "107"},
      {Color::named(NamedColor::DimRed), "31", "41"},
      {Color::named(NamedColor::DimWhite), "37", "47"},
      {Color::named(NamedColor::Foreground), "39", "49"},
      {Color::named(NamedColor::Background), "39", "49"},
      {Color::named(NamedColor::Cursor), "39", "49"},
      {Color::named(NamedColor::BrightForeground), "39", "49"},
      {Color::named(NamedColor::DimForeground), "39", "49"},
      {Color::indexed(0), "38;5;0", "48;5;0"},
      {Color::indexed(3), "38;5;3", "48;5;3"},
      {Color::indexed(255), "38;5;255", "48;5;255"},
      {Color::rgb(10, 20, 30), "38;2;10;20;30", "48;2;10;20;30"},
      {Color::rgb(0, 0, 255), "38;2;0;0;255", "48;2;0;0;255"},
  };
  for (const ColorCase& c : cases) {
    std::string fg, bg;
    write_sgr_color(fg, c.color, true);
    write_sgr_color(bg, c.color, false);
    EXPECT_EQ(fg, c.fg);
    EXPECT_EQ(bg, c.bg);
  }
}

TEST(WriteSgrColor, SeparatorOnlyAfterExistingParameters) {
  // A semicolon goes in only when the string already holds parameters, so calls can be chained
  // onto an existing list.
  std::string p = "1";
  write_sgr_color(p, Color::named(NamedColor::Red), true);
  write_sgr_color(p, Color::rgb(1, 2, 3), false);
  EXPECT_EQ(p, "1;31;48;2;1;2;3");
}

}  // namespace
}  // namespace quorvane::term_export
