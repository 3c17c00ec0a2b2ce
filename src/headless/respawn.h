// Turning the saved tabs back into live ones at start-up, or creating the
// first tab when none results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The saved tabs spawned again a slice at a time, so that the start-up can
// publish the tabs that are back and let the API answer while the rest
// follow. The order, the painted front tab and the deferred texts are those
// of one pass over the whole file.
class SavedTabRestore {
 public:
  // Removes, in one go, the firewall tables an earlier run left for the
  // saved tabs (through the spawn context's isolation, when there is one).
  SavedTabRestore(std::optional<model::SavedState> saved, const TabStartSettings& settings);

  // Spawns the next saved tabs, in file order, until `deadline` has passed
  // (at least one when any is left); true once every saved tab was tried.
  // One that cannot be started (or whose id would share a firewall table or
  // control-group leaf with a tab started before it) is warned about and
  // kept, unchanged, in the result's `unspawned`.
  bool run_until(std::chrono::steady_clock::time_point deadline);
  bool done() const { return next_ >= records_.size(); }

  // The tabs back so far, in their final order, and the index of the front
  // tab as far as it is back (the saved index clamped to them).
  std::vector<Tab>& tabs() { return out_.tabs; }
  std::size_t active_so_far() const;

  // Once done: the front tab marked as used now; when no tab came back, one
  // first tab named "Terminal". Fails only when even that cannot be spawned.
  lib::Result<RespawnResult> finish();

 private:
  void restore_one(model::TabState rec);

  void keep_unstarted(model::TabState rec);

  const TabStartSettings& settings_;
  std::vector<model::TabState> records_;
  // The table and leaf names of the tabs started so far.
  std::unordered_set<std::string> names_taken_;
  std::size_t next_ = 0;
  std::uint64_t saved_active_ = 0;
  RespawnResult out_;
};

// Every saved tab spawned again in file order (failures kept in
// `unspawned`); when no
// tab results, one first tab named "Terminal". Fails only when even that
// cannot be spawned.
lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& settings);

}  // namespace quorvane::headless
