// Reading back the saved tabs at start-up: tabs.json (with its backups) and,
// for each saved tab, the values kept in its per-tab files (uptime, energy,
// agent token counters). The per-tab reads are spread over a few unnamed
// worker threads when there are at least two tabs. The saved screen texts
// are not read here: each is read by its tab once the daemon answers
// (SavedTabRestore), so that no answer waits for them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "model/saved_state.h"

namespace quorvane::headless {

inline constexpr std::size_t kMaxRestoreWorkers = 4;
// Used when the platform cannot tell its parallelism.
inline constexpr std::size_t kFallbackRestoreWorkers = 2;

// The available parallelism capped at 4; 2 when unknown.
std::size_t restore_worker_count(unsigned hardware_concurrency);
std::size_t restore_worker_count();

// How `count` records are cut for `workers` workers: the sizes of the
// consecutive runs, each ceil(count / workers) long but the last. Empty when
// the work stays on the calling thread (fewer than 2 workers or records).
std::vector<std::size_t> restore_chunk_sizes(std::size_t count, std::size_t workers);

// Fills, in order, the uptime, energy and token fields that the saved
// record left without a value from the tab's per-tab files.
void restore_tab_chunk(std::span<model::TabState> run, const std::filesystem::path& state_root);

// tabs.json below the home-local root, completed from the per-tab files
// below the state root with up to `workers` threads; nothing when neither the
// file nor a backup can be read.
std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root, std::size_t workers);

}  // namespace quorvane::headless
