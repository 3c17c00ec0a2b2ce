// The `logs` command's line format, exposed for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::cli::logs {

// "HH:MM:SS.mmm LEVEL target: msg": the UTC time of day of `ts_ms` by
// integer arithmetic, the level padded to five characters (never cut).
std::string format_log_time(std::uint64_t ts_ms, std::string_view level, std::string_view target,
                            std::string_view msg);

}  // namespace quorvane::cli::logs
