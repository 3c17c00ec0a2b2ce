// Cell width of a Unicode code point: 0 (combining and other zero-width
// characters, kept with the cell before them), 1, or 2 (wide characters that
// take a cell and a spacer cell behind it).
#pragma once

#include <cstdint>

namespace quorvane::term {

namespace detail {
extern const std::uint8_t kWidthStage1[0x110000 / 128];
extern const std::uint8_t kWidthStage2[][32];
}  // namespace detail

// Width of a printable code point; code points above U+10FFFF count as 1.
inline int char_width(char32_t cp) {
  if (cp < 0x300) return 1;
  if (cp >= 0x110000) return 1;
  const std::uint8_t block = detail::kWidthStage1[cp >> 7];
  const std::uint8_t packed = detail::kWidthStage2[block][(cp & 127) >> 2];
  return (packed >> ((cp & 3) * 2)) & 3;
}

}  // namespace quorvane::term
