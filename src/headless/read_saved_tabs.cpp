#include "headless/read_saved_tabs.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "headless/request_step.h"
#include "headless/start_saved_tabs.h"
#include "lib/state_file.h"
#include "storage/per_tab_files.h"
#include "storage/saved_state_file.h"

namespace quorvane::headless {
namespace {

// The name a separated tab's files go under: its name and its id.
constexpr char kSeparateFilesFormat[] = "{} ({})";

}  // namespace

std::size_t restore_worker_count(unsigned hardware_concurrency) {
  // std::thread::hardware_concurrency gives 0 when it cannot tell.
  if (hardware_concurrency == 0) return kFallbackRestoreWorkers;
  // For example 8 gives 4 and 3 gives 3. A result of 1 makes restore_chunk_sizes keep the work on
  // the calling thread.
  return std::min<std::size_t>(hardware_concurrency, kMaxRestoreWorkers);
}

std::size_t restore_worker_count() { return restore_worker_count(std::thread::hardware_concurrency()); }

std::vector<std::size_t> restore_chunk_sizes(std::size_t count, std::size_t workers) {
  std::vector<std::size_t> sizes;
  if (workers < 2 || count < 2) return sizes;
  // Rounded up. For example 10 records over 4 workers gives chunks of 3, so runs of 3, 3, 3 and 1.
  // 5 over 4 gives 2, 2 and 1, which is three runs and so fewer threads than workers.
  const std::size_t chunk = (count + workers - 1) / workers;
  for (std::size_t done = 0; done < count; done += chunk) sizes.push_back(std::min(chunk, count - done));
  return sizes;
}

void restore_tab_chunk(std::span<model::TabState> run, const std::filesystem::path& state_root,
                       const lib::PerTabStandIns& stand_ins) {
  lib::StateFs& fs = lib::real_state_fs();
  for (model::TabState& tab : run) {
    const std::string& files = model::files_name_of(tab);
    // Only a field the saved record left empty is read from disk; a saved value wins.
    if (!tab.uptime_secs) {
      tab.uptime_secs = storage::load_number_state(lib::uptime_state_path(state_root, files), fs, stand_ins);
    }
    if (!tab.energy_wh) {
      tab.energy_wh = storage::load_number_state(lib::power_state_path(state_root, files), fs, stand_ins);
    }
    if (!tab.tokens) tab.tokens = storage::load_tokens_state(state_root, files, fs, stand_ins);
  }
}

std::set<std::string> separate_shared_files(model::SavedState& state) {
  std::set<std::string> keys;
  // Every listed tab's key is known up front, so a made name can never clash with a tab that comes
  // later in the list either.
  for (const model::TabState& tab : state.tabs) keys.insert(lib::sanitize_file_key(model::files_name_of(tab)));
  std::set<std::string> taken;  // the keys of the tabs seen so far
  std::set<std::string> separated;
  for (std::size_t i = 0; i < state.tabs.size(); ++i) {
    model::TabState& tab = state.tabs[i];
    // The first tab with a key keeps its files; only later tabs with the same key go on.
    if (taken.insert(lib::sanitize_file_key(model::files_name_of(tab))).second) continue;
    // For example, a second tab "dev" with id "b7" gets "dev (b7)". If that key is taken, it tries
    // "dev (b7 2)", then "dev (b7 3)", and so on.
    std::string files = fmt::format(kSeparateFilesFormat, tab.name, tab.id);
    for (unsigned n = 2; keys.contains(lib::sanitize_file_key(files)); ++n) {
      files = fmt::format(kSeparateFilesFormat, tab.name, fmt::format("{} {}", tab.id, n));
    }
    keys.insert(lib::sanitize_file_key(files));
    // Added to both sets, so no later made name reuses it and a later tab whose own key equals it
    // is separated in turn.
    taken.insert(lib::sanitize_file_key(files));
    tab.files_name = files;
    // The list's own value stays with the record as it is read, so that a
    // tab that cannot be started is written back with its files' name.
    if (state.tab_values.size() == state.tabs.size() && state.tab_values[i].is_object()) {
      state.tab_values[i][model::kFilesNameKey] = files;
    }
    separated.insert(tab.id);
  }
  return separated;
}

std::string first_tab_name(const std::vector<model::OrderedJsonValue>& unspawned) {
  std::set<std::string> held;
  for (const model::OrderedJsonValue& v : unspawned) {
    if (std::optional<std::string> files = model::files_name_in(v)) held.insert(lib::sanitize_file_key(*files));
  }
  std::string name(kFirstTabName);
  // n counts up from 1 until the formatted name's key is held by no unspawned record.
  for (std::size_t n = 1; held.contains(lib::sanitize_file_key(name)); ++n) {
    name = fmt::format(fmt::runtime(kNewTabNameFormat), n);
  }
  return name;
}

RestoredFiles restored_files_of(const std::optional<model::SavedState>& saved) {
  RestoredFiles out;
  if (!saved) return out;
  for (const model::TabState& tab : saved->tabs) {
    out.ids.insert(tab.id);
    const std::string& files = model::files_name_of(tab);
    // Keys are compared, not raw names, so a name that sanitizes to its tab's own key needs no
    // move.
    if (lib::sanitize_file_key(files) != lib::sanitize_file_key(tab.name)) {
      out.moves.push_back(TabFileMove{tab.id, lib::PerTabMove{files, tab.name}});
    }
  }
  return out;
}

std::vector<TabFileMove> RestoredFiles::waiting_moves_of(const std::vector<Tab>& tabs) const {
  std::vector<TabFileMove> out;
  for (const TabFileMove& m : moves) {
    // A tab without an id never matches a move.
    const bool back = std::any_of(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id && *t.id == m.tab_id; });
    if (back) out.push_back(m);
  }
  return out;
}

std::set<std::string> RestoredFiles::own_files_among(const std::vector<Tab>& tabs,
                                                     const std::set<std::string>& separated) const {
  std::set<std::string> out;
  for (const Tab& tab : tabs) {
    // A tab without an id is looked up as the empty id.
    const std::string id = tab.id ? *tab.id : std::string();
    if (ids.contains(id) && !separated.contains(id)) out.insert(id);
  }
  return out;
}

std::set<std::string> ids_with_stand_ins(const model::SavedState& state, const lib::PerTabStandIns& stand_ins) {
  std::set<std::string> keys;
  for (const auto& [name, kept] : stand_ins) keys.emplace(lib::per_tab_file_key_in(name));
  std::set<std::string> out;
  for (const model::TabState& tab : state.tabs) {
    if (keys.contains(lib::sanitize_file_key(model::files_name_of(tab)))) out.insert(tab.id);
  }
  return out;
}

std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root, std::size_t workers,
                                                    std::set<std::string>* separated,
                                                    const lib::PerTabStandIns& stand_ins) {
  std::optional<model::SavedState> state = storage::load_saved_state(lib::tabs_json_path(home_local_root));
  if (!state) return std::nullopt;
  // Runs before any per-tab read, so a separated tab reads under its new files name and not the
  // earlier tab's files. It runs even when `separated` is null.
  std::set<std::string> apart = separate_shared_files(*state);
  if (separated) *separated = std::move(apart);
  std::span<model::TabState> all(state->tabs);
  const std::vector<std::size_t> sizes = restore_chunk_sizes(all.size(), workers);
  // Fewer than two workers or tabs: everything is read on this thread.
  if (sizes.empty()) {
    restore_tab_chunk(all, state_root, stand_ins);
    return state;
  }
  std::vector<std::thread> threads;
  threads.reserve(sizes.size());
  std::size_t start = 0;
  for (std::size_t size : sizes) {
    std::span<model::TabState> run = all.subspan(start, size);
    start += size;
    try {
      // The span is captured by value, while state_root and stand_ins are captured by reference.
      // This holds because every thread is joined before the function returns.
      threads.emplace_back([run, &state_root, &stand_ins] {
        try {
          restore_tab_chunk(run, state_root, stand_ins);
        } catch (...) {
          // Out of memory while reading: the run keeps what it had.
        }
      });
    } catch (const std::system_error&) {
      // No thread: this run is read here instead.
      restore_tab_chunk(run, state_root, stand_ins);
    }
  }
  // Each started thread must be joined before `state` is returned, since the runs write into its
  // tabs and destroying a joinable std::thread terminates the program.
  for (std::thread& t : threads) t.join();
  return state;
}

}  // namespace quorvane::headless
