/*
 * Reads an optional "+" then ASCII digits into an unsigned value, refusing anything above max.
 */
#include "lib/whole_number.h"

namespace quorvane::lib {

std::optional<std::uint64_t> parse_whole_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so nothing wraps: with max 255, value 25 and digit 6 give 25 > 24,
    // refused.
    if (d > max || value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace quorvane::lib
