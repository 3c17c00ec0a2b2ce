// POST /tabs/<index>/rename: a new name for the tab at a list index. The
// route checks the index against the published list, queues the rename for
// that tab (by its id, so a close queued in the same step cannot shift it
// onto another tab) and answers at once; the main loop applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kRenameLogTarget = "quorvane::api::rename";
inline constexpr std::string_view kRenameSuffix = "/rename";
inline constexpr std::string_view kInvalidTabIndex = "invalid tab index";
inline constexpr std::string_view kMissingName = "missing or empty name";
inline constexpr std::string_view kIndexOutOfRange = "tab index out of range";

// The index between "/tabs/" and "/rename": decimal digits with an optional
// leading "+", nothing else (no id form); none when it does not read.
std::optional<std::uint64_t> rename_index(std::string_view path);

// The name a body asks for: the string member `name` of a JSON object,
// unchanged; for a body that is not JSON, the whole text (ill-formed UTF-8
// replaced) trimmed of white space. Any other JSON gives the empty name.
std::string requested_name(std::string_view body);

void route_post_rename(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
