// The colour texts client commands accept: exactly "#" and six ASCII
// hexadecimal digits, used as typed (letter case kept, nothing expanded).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::cli {

bool valid_hex_color(std::string_view text);

// The colour as 0xRRGGBB, or none for a text valid_hex_color refuses.
std::optional<std::uint32_t> parse_hex_color(std::string_view text);

}  // namespace quorvane::cli
