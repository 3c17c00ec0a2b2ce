// Turning the saved tabs back into live ones at start-up, or creating the
// first tab when none results.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/net_allow.h"
#include "headless/tab.h"
#include "headless/tab_groups.h"
#include "headless/tab_spawn.h"
#include "lib/result.h"
#include "model/saved_state.h"
#include "model/tab_settings.h"

namespace quorvane::headless {

inline constexpr std::string_view kFirstTabName = "Terminal";
inline constexpr std::string_view kInitialSpawnFailed = "headless: failed to spawn initial pty";
inline constexpr std::string_view kDaemonAgentProgram = "quorvane-headless";

struct RespawnInputs {
  std::string api_url;
  std::string master_token;
  std::uint16_t default_cols = 80;
  std::uint16_t default_rows = 24;
  model::TabResourceLimits default_limits;
  NetAllowSettings default_allow;
  bool read_only = false;
  const SpawnContext* spawn = nullptr;
  TabGroupServices* groups = nullptr;
  // Seam; empty: spawn_tab with `spawn`.
  std::function<std::optional<Tab>(TabSpawnInputs)> spawn_tab;
};

struct RespawnResult {
  std::vector<Tab> tabs;
  std::size_t active = 0;
};

// Every saved tab spawned again in file order (failures left out); when no
// tab results, one first tab named "Terminal". Fails only when even that
// cannot be spawned.
lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const RespawnInputs& in);

}  // namespace quorvane::headless
