// Small byte-level text helpers of the request handler.
#pragma once

#include "lib/text.h"

#include <string>
#include <string_view>

namespace quorvane::api {

// ASCII white space: space, TAB, LF, VT, FF, CR.
bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view s);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// "+" becomes a space; "%" and two hex digits become that byte; any other
// "%" is kept; the result is read as UTF-8 with ill-formed sequences replaced.
std::string percent_decode(std::string_view s);

using lib::constant_time_equal;

}  // namespace quorvane::api
