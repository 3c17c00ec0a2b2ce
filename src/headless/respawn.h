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

inline constexpr std::string_view kSavedTabKeptFormat =
    "headless: saved tab '{}' could not be started; it stays in tabs.json";
inline constexpr std::string_view kSavedTabNameTakenFormat =
    "headless: saved tab '{}' would share its firewall table or control group with tab '{}'";

struct RespawnResult {
  std::vector<Tab> tabs;
  std::size_t active = 0;
  // The saved records that could not be started, unchanged, in file order.
  std::vector<model::TabState> unspawned;
};

// Every saved tab spawned again in file order; one that cannot be started
// (or whose id would share a firewall table or control-group leaf with a
// tab started before it) is warned about and kept in `unspawned`. When no
// tab results, one first tab named "Terminal". Fails only when even that
// cannot be spawned.
lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& settings);

}  // namespace quorvane::headless
