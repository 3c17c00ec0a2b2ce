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
#include <set>
#include <span>
#include <string>
#include <vector>

#include "headless/tab.h"
#include "headless/tab_file_move.h"
#include "lib/state_file.h"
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
// record left without a value from the tab's per-tab files (those under
// model::files_name_of, each followed by its stand-in).
void restore_tab_chunk(std::span<model::TabState> run, const std::filesystem::path& state_root,
                       const lib::PerTabStandIns& stand_ins = {});

// Saved tabs whose files an earlier tab of the list has (the same file
// key: a list an older build wrote, where two tabs of one name shared their
// files, or one edited by hand): each such tab is given a name for its
// files that no listed tab's files lie under (its name and its id), so that
// no two tabs write one set of files. Its move to its own name waits like
// any other; it comes back without the earlier tab's values. Their ids.
std::set<std::string> separate_shared_files(model::SavedState& state);

// What the saved list says of its tabs' files, for once the tabs are back.
struct RestoredFiles {
  std::set<std::string> ids;  // every saved tab's
  // Per saved tab whose files lie under another name than its own: from
  // there to its name.
  std::vector<TabFileMove> moves;
  // The moves of those among `tabs`.
  std::vector<TabFileMove> waiting_moves_of(const std::vector<Tab>& tabs) const;
  // The tabs among `tabs` whose files are their own: saved tabs, but those
  // whose files were set apart from an earlier tab's (`separated`). Not the
  // first tab made when none came back.
  std::set<std::string> own_files_among(const std::vector<Tab>& tabs, const std::set<std::string>& separated) const;
};
RestoredFiles restored_files_of(const std::optional<model::SavedState>& saved);

// The name of the tab made when no saved tab came back: "Terminal", or
// while a saved tab that could not be started has its files under that,
// "Terminal {n}" with the first n from 1 under which none has.
std::string first_tab_name(const std::vector<model::OrderedJsonValue>& unspawned);

// tabs.json below the home-local root, its tabs' files set apart from each
// other (separate_shared_files: those ids in `separated`), completed from
// the per-tab files below the state root (and their stand-ins) with up to
// `workers` threads; nothing when neither the file nor a backup can be
// read.
std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root, std::size_t workers,
                                                    std::set<std::string>* separated = nullptr,
                                                    const lib::PerTabStandIns& stand_ins = {});

// The saved tabs a file of which has a stand-in (their ids): what they read
// from it is on disk under their names only once written anew.
std::set<std::string> ids_with_stand_ins(const model::SavedState& state, const lib::PerTabStandIns& stand_ins);

}  // namespace quorvane::headless
