// The seams of the start-up that other features fill: reading the saved
// tabs, the tab persistence and the output saver, and the control groups.
// run_daemon() calls each once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "daemon_state/shared_state.h"
#include "headless/main_loop.h"
#include "headless/tab_groups.h"
#include "lib/state_writer.h"
#include "model/saved_state.h"

namespace quorvane::headless {

inline constexpr std::string_view kSweepStartedFormat = "fleet sweep: every {} min";

// The saved tabs with their per-tab files folded in, or nothing.
std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root);

// The control-group set-up; returns the services the tabs use (never null).
TabGroupServices* setup_tab_groups();

struct PersistenceInputs {
  std::filesystem::path state_root;
  std::filesystem::path home_local_root;
  // Whose preference changes that failed to save are retried on each save
  // tick and once more in the final save.
  std::filesystem::path config_root;
  lib::StateWriterSender* state_writer = nullptr;  // lives as long as the loop
  daemon_state::PowerCells power;
  bool read_only = false;
  // Saved tabs that could not be started; kept in every save.
  std::vector<model::OrderedJsonValue> unspawned;
};

// The main loop's persistence and output-saver hooks (and their threads).
MainLoopHooks make_persistence_hooks(const PersistenceInputs& in);

}  // namespace quorvane::headless
