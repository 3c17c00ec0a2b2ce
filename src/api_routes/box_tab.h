// Finding the tab of a file route: the key resolved over the published
// snapshots, its working directory (with what it is held to) and lock
// state copied under the lock. A tab whose folder is judged unreachable is
// told to `work` (which has it looked at again); the request is answered
// by that verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/tab_key.h"
#include "box_worker/box_work.h"
#include "boxes/box_path.h"
#include "daemon_state/shared_state.h"
#include "lib/folder_reach.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kFilesLogTarget = "quorvane::api::files";
inline constexpr std::string_view kNoKnownCwd = "tab has no known cwd";

struct BoxTab {
  std::optional<std::string> cwd;
  // What the opened `cwd` is held to (the tab's snapshot's).
  lib::FolderReach reach;
  bool locked = false;
};

// By id, the first snapshot with that id (404 "tab not found"); by index, a
// decimal number (404 "tab not found" when it is not one) below the tab
// count (404 "tab index out of range").
std::variant<BoxTab, boxes::BoxRefusal> find_box_tab(daemon_state::SharedState& state, const api::TabKeyRef& key,
                                                     box_worker::BoxWork* work);

}  // namespace quorvane::api_routes
