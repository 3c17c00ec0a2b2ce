// Minimal JSON text output for the handler's own bodies (error objects, the
// log and claims answers). Kept in one place so the shared JSON engine can
// replace it.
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

// [{"ts_ms":..,"level":"..","target":"..","msg":".."},...] in list order.
std::string log_lines_json_array(const std::vector<LogLine>& lines);

}  // namespace quorvane::api
