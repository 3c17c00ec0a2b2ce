// Colour texts the client commands accept: "#" and six hexadecimal digits,
// either case, exactly seven bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::cli {

bool valid_hex_color(std::string_view text);
// The colour as 0xRRGGBB for an accepted text, else nothing.
std::optional<std::uint32_t> parse_hex_color(std::string_view text);

// Whether `text` is `word` in any mix of ASCII upper and lower case.
bool ascii_iequals(std::string_view text, std::string_view word);

}  // namespace quorvane::cli
