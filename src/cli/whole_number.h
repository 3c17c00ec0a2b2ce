// A whole number as the board commands read option values: one or more ASCII
// digits, optionally after one "+", at most 2^64-1. Anything else (empty, a
// lone sign, "-", white space, other characters, a larger value) is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::cli {

std::optional<std::uint64_t> parse_whole_number(std::string_view text);

}  // namespace quorvane::cli
