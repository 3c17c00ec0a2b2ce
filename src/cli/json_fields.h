// Lenient readers of reply members: a member that is missing or of another
// JSON type yields nothing, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/json_value.h"

namespace quorvane::cli {

// The member `key` of an object, or null when `v` is no object or lacks it.
const model::JsonValue* json_member(const model::JsonValue& v, std::string_view key);
// A JSON integer of 0 or more (written without sign or fraction, within 64 bits).
std::optional<std::uint64_t> json_u64(const model::JsonValue* v);
// A JSON integer of 1 or more.
std::optional<std::uint64_t> json_positive(const model::JsonValue* v);
// Any JSON number, integer or not.
std::optional<double> json_number(const model::JsonValue* v);
std::optional<std::string> json_string(const model::JsonValue* v);
// A JSON string as the operator's terminal is to show it: its control
// characters escaped (lib::escape_controls), for text another client or
// host may have written (a name, a folder, a schedule, a domain).
std::optional<std::string> json_shown(const model::JsonValue* v);
std::optional<bool> json_bool(const model::JsonValue* v);

}  // namespace quorvane::cli
