// A whole number as the commands read option values and keys: one or more
// ASCII digits, optionally after one "+", at most `max` (2^64-1 unless
// given). Anything else (empty, a lone sign, "-", white space, other
// characters, a larger value) is none.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorvane::lib {

std::optional<std::uint64_t> parse_whole_number(std::string_view text,
                                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace quorvane::lib
