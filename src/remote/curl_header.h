// A request header line in the form libcurl sends as given. libcurl drops a
// "Name:" line with nothing after the colon; an empty value is written
// "Name;" instead, which it sends as "Name:" with the empty value.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::remote {

// "Name: value", or "Name;" when the value is empty.
std::string curl_header_line(std::string_view name, std::string_view value);

}  // namespace quorvane::remote
