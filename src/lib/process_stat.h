// What a process's /proc/<pid>/stat text tells: its start time, which with
// its number names one process for good (a number passes to another process
// once the first is reaped; the start time does not).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::lib {

// Field 22 (start time, in clock ticks since boot) of a /proc/<pid>/stat
// text, counted after the command name's closing parenthesis; none when the
// text is malformed.
std::optional<std::uint64_t> parse_start_time(std::string_view stat_text);

}  // namespace quorvane::lib
