/*
 * Parses "#RRGGBB" texts into 0xRRGGBB by shifting in one hex digit, four bits at a time.
 * valid_hex_color is the same parse with the value dropped.
 */
#include "cli/hex_color.h"

namespace quorvane::cli {
namespace {

constexpr std::size_t kColorLength = 7;

std::optional<std::uint32_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_hex_color(std::string_view text) {
  // Length is checked first, so exactly six digits follow: "#abc" and "#aabbccdd" fail, and
  // "#1A2B3C" yields 0x1A2B3C.
  if (text.size() != kColorLength || text[0] != '#') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text.substr(1)) {
    const auto d = hex_digit(c);
    if (!d) return std::nullopt;
    value = value << 4 | *d;
  }
  return value;
}

bool valid_hex_color(std::string_view text) { return parse_hex_color(text).has_value(); }

}  // namespace quorvane::cli
