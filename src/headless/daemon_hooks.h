// The seams of the start-up that other features fill: reading the saved
// tabs, the tab persistence and the output saver, and the control groups.
// run_daemon() calls each once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon_state/shared_state.h"
#include "headless/main_loop.h"
#include "headless/tab_groups.h"
#include "headless/folder_watch.h"
#include "lib/state_file.h"
#include "lib/state_writer.h"
#include "model/saved_state.h"

namespace quorvane::headless {

inline constexpr std::string_view kSweepStartedFormat = "fleet sweep: every {} min";

// The saved tabs with their per-tab files (and their stand-ins) folded in,
// or nothing; the tabs whose files were set apart from an earlier tab's in
// `separated` (separate_shared_files).
std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root,
                                                    std::set<std::string>* separated = nullptr,
                                                    const lib::PerTabStandIns& stand_ins = {});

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
  // Restored tabs whose files the list says lie under another name than
  // theirs (model::TabState::files_name): their moves still wait.
  std::vector<TabFileMove> waiting_moves;
  // The tabs there at the start whose files are their own (restored ones):
  // every other tab is new, and what a closed tab left under its name is no
  // value of its (the first tab made when none came back, a saved tab whose
  // files another listed tab has, any tab made later).
  std::set<std::string> known_tabs;
  // The watch the tabs' shells' folders are looked into by (none: a folder
  // is taken as read, unless it reads as removed); it wakes the main loop
  // when it has news. Lives as long as the loop.
  FolderWatch* folder_watch = nullptr;
  // Restored tabs a value of which was read from a stand-in (a file that
  // could not take their name): the first save writes every value of
  // theirs anew under their names.
  std::set<std::string> rewrite_values;
};

// The main loop's persistence and output-saver hooks (and their threads).
MainLoopHooks make_persistence_hooks(const PersistenceInputs& in);

}  // namespace quorvane::headless
