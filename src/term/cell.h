// One cell of the grid: its character, colours and flags. Zero-width
// characters (combining marks, variation selectors) that follow a character
// are kept with its cell in the row (Row::marks).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "term/color.h"

namespace quorvane::term {

// Cell flags. The seven rendition flags (bold, dim, italic, underline,
// inverse, hidden, strikeout) come from SGR; the others describe the layout.
namespace flags {
inline constexpr std::uint16_t kInverse = 1u << 0;
inline constexpr std::uint16_t kBold = 1u << 1;
inline constexpr std::uint16_t kItalic = 1u << 2;
inline constexpr std::uint16_t kUnderline = 1u << 3;
// On the last cell of a row whose text continues on the next row.
inline constexpr std::uint16_t kWrapline = 1u << 4;
// The first cell of a double-width character.
inline constexpr std::uint16_t kWideChar = 1u << 5;
// The second cell behind a double-width character.
inline constexpr std::uint16_t kWideCharSpacer = 1u << 6;
inline constexpr std::uint16_t kDim = 1u << 7;
inline constexpr std::uint16_t kHidden = 1u << 8;
inline constexpr std::uint16_t kStrikeout = 1u << 9;
// The last cell of a row left empty because a wide character did not fit and
// moved to the next row.
inline constexpr std::uint16_t kLeadingWideCharSpacer = 1u << 10;
inline constexpr std::uint16_t kDoubleUnderline = 1u << 11;
inline constexpr std::uint16_t kUndercurl = 1u << 12;
inline constexpr std::uint16_t kDottedUnderline = 1u << 13;
inline constexpr std::uint16_t kDashedUnderline = 1u << 14;

inline constexpr std::uint16_t kAllUnderlines =
    kUnderline | kDoubleUnderline | kUndercurl | kDottedUnderline | kDashedUnderline;
inline constexpr std::uint16_t kRendition = kBold | kDim | kItalic | kUnderline | kInverse | kHidden | kStrikeout;
}  // namespace flags

struct Cell {
  char32_t ch = U' ';  // 0 also reads as a space
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t flags = 0;
  // Number of zero-width characters attached to this cell (see Row::marks).
  std::uint16_t marks = 0;

  // A space with default colours and no flags.
  bool is_default_blank() const {
    return (ch == U' ' || ch == 0) && flags == 0 && fg == Color::default_fg() && bg == Color::default_bg();
  }
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
};
static_assert(sizeof(Cell) == 16);
// Rows hold cells in raw storage, copied with memcpy semantics.
static_assert(std::is_trivially_copyable_v<Cell> && std::is_aggregate_v<Cell>);

// A cell's foreground and background together, as one eight-byte access
// each way (on a little-endian host the foreground is the low half). The
// pen is written this way and read back this way for every printed run: a
// read of the two colours right after they were stored apart would wait
// for the stores to reach the cache.
inline constexpr bool kPenColorsWord = std::endian::native == std::endian::little;
inline std::uint64_t pen_colors(const Cell& c) {
  static_assert(offsetof(Cell, bg) == offsetof(Cell, fg) + 4);
  std::uint64_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&c) + offsetof(Cell, fg), sizeof w);
  return w;
}
inline void set_pen_colors(Cell& c, Color fg, Color bg) {
  const std::uint64_t w =
      std::uint64_t{std::bit_cast<std::uint32_t>(fg)} | std::uint64_t{std::bit_cast<std::uint32_t>(bg)} << 32;
  std::memcpy(reinterpret_cast<unsigned char*>(&c) + offsetof(Cell, fg), &w, sizeof w);
}

// The colours and rendition flags that new characters take (set by SGR).
struct Pen {
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t flags = 0;
};

}  // namespace quorvane::term
