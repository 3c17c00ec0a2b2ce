// `set-status` (the tab's agent state) and `set-meta` (one key of the tab's
// metadata): a process inside a tab tells the daemon about its own tab. Both
// stay quiet outside a tab and when no daemon can be found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_state_args.h"

namespace quorvane::cli {

inline constexpr std::string_view kSetStatusErrPrefix = "quorvane set-status";
inline constexpr std::string_view kSetMetaErrPrefix = "set-meta";
inline constexpr std::string_view kSetMetaNoKey = "set-meta: expected <key> (see --help)\n";
inline constexpr std::string_view kSetMetaNothingToSet =
    "set-meta: nothing to set \xE2\x80\x94 pass a value, or --clear to remove the key\n";
inline constexpr std::string_view kSetMetaNoTab =
    "set-meta: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n";
inline constexpr std::string_view kStatusRouteSuffix = "/status";
inline constexpr std::string_view kMetaRouteSuffix = "/meta";

// The compact body of a status post, members in byte order of their names.
std::string set_status_body(const SetStatusCli& a);
// The compact body of a meta post; a missing value is sent as null.
std::string set_meta_body(std::string_view key, const std::optional<std::string>& value);

}  // namespace quorvane::cli
