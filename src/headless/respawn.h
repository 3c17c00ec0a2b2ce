// Turning the saved tabs back into live ones at start-up, or creating the
// first tab when none results.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/tab.h"
#include "headless/tab_spawn.h"
#include "lib/result.h"
#include "model/saved_state.h"

namespace quorvane::headless {

inline constexpr std::string_view kFirstTabName = "Terminal";
inline constexpr std::string_view kInitialSpawnFailed = "headless: failed to spawn initial pty";
inline constexpr std::string_view kDaemonAgentProgram = "quorvane-headless";

struct RespawnResult {
  std::vector<Tab> tabs;
  std::size_t active = 0;
};

// Every saved tab spawned again in file order (failures left out); when no
// tab results, one first tab named "Terminal". Fails only when even that
// cannot be spawned.
lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& settings);

}  // namespace quorvane::headless
