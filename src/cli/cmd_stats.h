// `stats`: one tab's usage and state as a labelled block, or its raw record
// as JSON; and the byte-count and duration formats of client output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/client_io.h"
#include "model/json_value.h"

namespace quorvane::cli {

// Words after the command name: one tab key and "--json" anywhere.
int parse_stats_args(Args args);
int cmd_stats(std::string_view tab_key, bool json);

// The labelled block for one tab record (every line ends in "\n").
std::string format_stats_block(std::uint64_t index, const model::JsonValue& tab);

// 59s, 1m 0s, 1h 6m (hours never fold into days).
std::string format_uptime(std::uint64_t secs);
// 1023 B, 1.0 KB, 1.5 KB, 1.0 MB ... up to TB, one decimal.
std::string format_size(std::uint64_t bytes);

}  // namespace quorvane::cli
