// tabs.json: the saved tab list below the home-local root, written through
// the crash-safe state-file writer (with its backups) and read with the
// fall-back to tabs.json.bak, .bak.1 and .bak.2.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/state_file.h"
#include "model/saved_state.h"

namespace quorvane::storage {

// The record of `path`, else of the first of its backups that reads (a
// backup that wins is logged), else nothing. Parse errors are not reported.
std::optional<model::SavedState> load_saved_state(const std::filesystem::path& path,
                                                  lib::StateFs& fs = lib::real_state_fs());

// Writes the record's pretty text to <home-local root>/quorvane/tabs.json.
void save_saved_state(const std::filesystem::path& home_local_root, const model::SavedState& state,
                      lib::StateFs& fs = lib::real_state_fs());

}  // namespace quorvane::storage
