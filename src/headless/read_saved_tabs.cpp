#include "headless/read_saved_tabs.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/state_file.h"
#include "storage/per_tab_files.h"
#include "storage/saved_state_file.h"

namespace quorvane::headless {

std::size_t restore_worker_count(unsigned hardware_concurrency) {
  if (hardware_concurrency == 0) return kFallbackRestoreWorkers;
  return std::min<std::size_t>(hardware_concurrency, kMaxRestoreWorkers);
}

std::size_t restore_worker_count() { return restore_worker_count(std::thread::hardware_concurrency()); }

std::vector<std::size_t> restore_chunk_sizes(std::size_t count, std::size_t workers) {
  std::vector<std::size_t> sizes;
  if (workers < 2 || count < 2) return sizes;
  const std::size_t chunk = (count + workers - 1) / workers;
  for (std::size_t done = 0; done < count; done += chunk) sizes.push_back(std::min(chunk, count - done));
  return sizes;
}

void restore_tab_chunk(std::span<model::TabState> run, const std::filesystem::path& state_root) {
  for (model::TabState& tab : run) {
    if (!tab.uptime_secs) tab.uptime_secs = storage::load_number_state(lib::uptime_state_path(state_root, tab.name));
    if (!tab.energy_wh) tab.energy_wh = storage::load_number_state(lib::power_state_path(state_root, tab.name));
    if (!tab.tokens) tab.tokens = storage::load_tokens_state(state_root, tab.name);
  }
}

std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root, std::size_t workers) {
  std::optional<model::SavedState> state = storage::load_saved_state(lib::tabs_json_path(home_local_root));
  if (!state) return std::nullopt;
  std::span<model::TabState> all(state->tabs);
  const std::vector<std::size_t> sizes = restore_chunk_sizes(all.size(), workers);
  if (sizes.empty()) {
    restore_tab_chunk(all, state_root);
    return state;
  }
  std::vector<std::thread> threads;
  threads.reserve(sizes.size());
  std::size_t start = 0;
  for (std::size_t size : sizes) {
    std::span<model::TabState> run = all.subspan(start, size);
    start += size;
    try {
      threads.emplace_back([run, &state_root] {
        try {
          restore_tab_chunk(run, state_root);
        } catch (...) {
          // Out of memory while reading: the run keeps what it had.
        }
      });
    } catch (const std::system_error&) {
      // No thread: this run is read here instead.
      restore_tab_chunk(run, state_root);
    }
  }
  for (std::thread& t : threads) t.join();
  return state;
}

}  // namespace quorvane::headless
