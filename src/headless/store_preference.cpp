#include "headless/store_preference.h"

#include <fmt/format.h>

#include "storage/preferences.h"

namespace quorvane::headless {

bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log) {
  model::Preferences prefs = storage::load_preferences(config_root);
  edit(prefs);
  const lib::Status st = storage::save_preferences(config_root, prefs);
  if (st.ok()) return true;
  if (log) {
    log(LogLevel::Warn, kLogTarget,
        fmt::format(fmt::runtime(kStorePreferenceFailedFormat), key,
                    storage::user_preferences_path(config_root).string(), st.error().message));
  }
  return false;
}

}  // namespace quorvane::headless
