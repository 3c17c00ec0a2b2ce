// Header values built from tab settings: colour check, the escaped form of
// free text, and the schedule lines of tab answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "model/tab_schedule.h"
#include "schedule/schedule.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kScheduleTzHeader = "X-Tab-Schedule-Tz";
inline constexpr std::string_view kScheduleNextHeader = "X-Tab-Schedule-Next";
inline constexpr std::string_view kScheduleRuleHeader = "X-Tab-Schedule-Rule";

// Exactly 7 bytes: "#" and six characters of 0-9, A-F, a-f.
bool is_hex_color(std::string_view text);

// Every byte below 0x20, from 0x7F up, and "%" itself as "%" and two
// upper-case hex digits; other bytes unchanged. The result is safe in a
// header line.
std::string escape_header_value(std::string_view text);

// `text` as the body of a JSON string (no enclosing quotes) with "<", ">"
// and "&" then written as \u003c, \u003e and \u0026, so it can sit between
// double quotes inside an inline script without ending the element.
std::string json_for_inline_script(std::string_view text);

// A zone name of ASCII letters, digits and "+", "-", "/", "_" only (empty
// passes).
bool is_plain_zone_name(std::string_view tz);

// Appends the schedule's header lines, each ending in CR LF: the zone when
// is_plain_zone_name accepts it, the next change of `state` when it has one,
// the escaped rule when it is not empty.
void write_schedule_headers(std::string& headers, const model::TabSchedule& schedule,
                            const schedule::ScheduleState& state);

}  // namespace quorvane::api_routes
