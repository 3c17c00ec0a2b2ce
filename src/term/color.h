// Colours of a cell, kept in the form the program chose them: a named colour
// (SGR 30-37, 90-97, defaults), an indexed colour (SGR 38;5;n) or an RGB colour
// (SGR 38;2;r;g;b). SGR 31 and SGR 38;5;1 therefore stay distinct.
#pragma once

#include <cstdint>

namespace quorvane::term {

enum class NamedColor : std::uint8_t {
  Black = 0,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
  Foreground,  // default foreground
  Background,  // default background
  Cursor,
  DimBlack,
  DimRed,
  DimGreen,
  DimYellow,
  DimBlue,
  DimMagenta,
  DimCyan,
  DimWhite,
  BrightForeground,
  DimForeground,
};

struct Color {
  enum class Kind : std::uint8_t { Named, Indexed, Rgb };

  Kind kind = Kind::Named;
  // Named: the NamedColor; Indexed: the index; Rgb: red.
  std::uint8_t v0 = static_cast<std::uint8_t>(NamedColor::Foreground);
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color named(NamedColor n) { return Color{Kind::Named, static_cast<std::uint8_t>(n), 0, 0}; }
  static constexpr Color indexed(std::uint8_t i) { return Color{Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{Kind::Rgb, r, g, b}; }
  static constexpr Color default_fg() { return named(NamedColor::Foreground); }
  static constexpr Color default_bg() { return named(NamedColor::Background); }

  NamedColor name() const { return static_cast<NamedColor>(v0); }
  std::uint8_t index() const { return v0; }
  std::uint8_t red() const { return v0; }
  std::uint8_t green() const { return g; }
  std::uint8_t blue() const { return b; }

  friend constexpr bool operator==(const Color&, const Color&) = default;
};
static_assert(sizeof(Color) == 4);

}  // namespace quorvane::term
