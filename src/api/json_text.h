// JSON text for the handler's own bodies (error objects, the log answer),
// written by the shared JSON engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"

namespace quorvane::api {

// Appends `s` as a JSON string: quotation mark, reverse solidus and control
// characters (below 0x20) escaped, everything else unchanged.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

// The log answer's array: one object per line in list order, each with its
// keys in byte order: [{"level":..,"msg":..,"target":..,"ts_ms":..},...].
std::string log_lines_json_array(const std::vector<LogLine>& lines);

}  // namespace quorvane::api
