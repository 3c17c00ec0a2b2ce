// Decimal parameters read four bytes at a time, for the processor's fast
// paths. Numbers in terminal output change length from one sequence to the
// next (row 9, row 10; colour 7, colour 255), so a loop that stops at the
// first non-digit mispredicts about once per number; these read the number
// without a branch on its length.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvane::term {

// True where the little-endian word reads are done (elsewhere the callers
// keep to their byte loops).
inline constexpr bool kWordDigits = std::endian::native == std::endian::little;

// The four bytes at p as a little-endian word.
inline std::uint32_t load_word(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// How many of the word's bytes, from its first, are digits before another
// byte: 0 to 3, or 4 when all four are.
inline int leading_digits(std::uint32_t w) {
  // A byte is a digit when its high nibble is 3 and adding 6 keeps it so.
  // A carry out of a byte >= 0xfa reaches only bytes after it, which are
  // past the first non-digit and not looked at.
  const std::uint32_t other = ((w & 0xf0f0f0f0u) ^ 0x30303030u) | (((w + 0x06060606u) & 0xf0f0f0f0u) ^ 0x30303030u);
  return other == 0 ? 4 : std::countr_zero(other) >> 3;
}

// The number held in the word's first `digits` (0 to 3) bytes, all digits.
inline std::uint32_t digits_value(std::uint32_t w, int digits) {
  // The digits moved to the top of the low word, the last one highest.
  const std::uint64_t x = static_cast<std::uint64_t>(w & 0x0f0f0f0fu) << (32 - 8 * digits);
  return static_cast<std::uint32_t>(((x >> 8) & 0xff) * 100 + ((x >> 16) & 0xff) * 10 + ((x >> 24) & 0xff));
}

}  // namespace quorvane::term
