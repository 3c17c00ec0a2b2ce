/*
 * Implements the three unsigned parsers with one template. Each one trims the text with trim_ws,
 * drops one leading plus, then adds decimal digits one at a time, checking for overflow before
 * each step.
 */
#include "pelmory/numbers.h"

#include <limits>

#include "lib/text.h"

namespace pelmory {
namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  std::string_view s = quorvane::lib::trim_ws(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    // The check comes before the multiply, so the value never wraps. For uint8_t with v = 25, a
    // digit 5 gives (255 - 5) / 10 = 25 and 255 is accepted. A digit 6 gives 249 / 10 = 24, so 256
    // is rejected.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace

std::optional<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace pelmory
