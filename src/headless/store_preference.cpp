#include "headless/store_preference.h"

#include <fmt/format.h>

#include "storage/preferences.h"

namespace quorvane::headless {
namespace {

// Saves the record; on failure logs `note(cause)` at `level`.
template <class Note>
bool save_logged(const std::filesystem::path& config_root, const model::Preferences& prefs, const LogSink& log,
                 LogLevel level, const Note& note) {
  const lib::Status st = storage::save_preferences(config_root, prefs);
  if (st.ok()) return true;
  if (log) log(level, kLogTarget, note(st.error().message));
  return false;
}

}  // namespace

bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log) {
  model::Preferences prefs = storage::load_preferences(config_root);
  edit(prefs);
  return save_logged(config_root, prefs, log, LogLevel::Warn, [&](const std::string& cause) {
    return fmt::format(fmt::runtime(kStorePreferenceFailedFormat), key,
                       storage::user_preferences_path(config_root).string(), cause);
  });
}

bool save_preferences_logged(const std::filesystem::path& config_root, const model::Preferences& prefs,
                             std::string_view what, const LogSink& log) {
  return save_logged(config_root, prefs, log, LogLevel::Error, [&](const std::string& cause) {
    return fmt::format(fmt::runtime(kPreferencesSaveFailedFormat), what, cause);
  });
}

}  // namespace quorvane::headless
