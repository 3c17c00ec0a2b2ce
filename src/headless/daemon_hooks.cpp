// Start-up seams in their present form: tabs.json read on its own, no
// control groups, no periodic save or output saver, the sweep decision
// logged only.
#include "headless/daemon_hooks.h"

#include "headless/log_sink.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/preferences.h"
#include "lib/saved_state_file.h"
#include "lib/state_file.h"

namespace quorvane::headless {

std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path&) {
  return lib::load_saved_state(lib::tabs_json_path(home_local_root));
}

TabGroupServices* setup_tab_groups() {
  static auto* none = new NoTabGroups();
  return none;
}

MainLoopHooks make_persistence_hooks(const PersistenceInputs&) { return {}; }

void start_sweep(bool read_only) {
  const auto prefs = lib::load_preferences(lib::config_dir());
  if (prefs.fleet_sweep_minutes > 0 && !read_only) {
    QV_INFO(kLogTarget, "fleet sweep: every {} min", prefs.fleet_sweep_minutes);
  }
}

}  // namespace quorvane::headless
