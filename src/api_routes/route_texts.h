// Answer texts shared by several route families.
#pragma once

#include <string_view>

namespace quorvane::api_routes {

inline constexpr std::string_view kMissingTabId = "missing tab id";
inline constexpr std::string_view kInvalidJsonBodyPrefix = "invalid JSON body: ";

}  // namespace quorvane::api_routes
