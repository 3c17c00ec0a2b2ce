// Number parsing for the counters of sysfs and /proc: the text is trimmed of
// Unicode white space at both ends, an optional leading "+" is allowed, then
// ASCII decimal digits only. An empty text, a lone sign, any other character
// or a value beyond the target width gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmory {

std::optional<std::uint8_t> parse_u8(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace pelmory
