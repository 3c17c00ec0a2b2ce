/*
 * Loads and saves the saved tab record: loading goes through lib::load_state_with_backups, keeping
 * the first text that parses, and saving hands the serialized record to lib::save_tabs_json.
 */
#include "storage/saved_state_file.h"

#include <utility>

namespace quorvane::storage {

std::optional<model::SavedState> load_saved_state(const std::filesystem::path& path, lib::StateFs& fs) {
  std::optional<model::SavedState> out;
  lib::load_state_with_backups(
      path,
      [&](const std::string& text) {
        auto state = model::saved_state_from_json(text);
        // Returning false makes the loader try the next backup; out stays empty when none parses.
        if (!state.ok()) return false;
        out = std::move(state).value();
        return true;
      },
      fs);
  return out;
}

void save_saved_state(const std::filesystem::path& home_local_root, const model::SavedState& state,
                      lib::StateFs& fs) {
  lib::save_tabs_json(home_local_root, model::saved_state_to_json(state), fs);
}

}  // namespace quorvane::storage
