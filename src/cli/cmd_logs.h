// The `logs` command's line format, exposed for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::cli::logs {

// "HH:MM:SS.mmm LEVEL target: msg": the UTC time of day of `ts_ms` by
// integer arithmetic, the level padded to five characters (never cut); the
// level, target and message with their control characters escaped
// (lib::escape_controls), line breaks included, so the line is one line.
std::string format_log_time(std::uint64_t ts_ms, std::string_view level, std::string_view target,
                            std::string_view msg);

}  // namespace quorvane::cli::logs
