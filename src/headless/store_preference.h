// The daemon's one saver of the preferences file. Saving one daemon-wide
// setting: the file is loaded afresh, the one key set and the record saved,
// so that edits made since the last load (by hand or by a client command)
// survive. A refused or failed save is logged once with its cause, never
// with a value; the caller's in-memory change stays in force either way.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "headless/log_sink.h"
#include "model/preferences.h"

namespace quorvane::headless {

inline constexpr std::string_view kStorePreferenceFailedFormat =
    "preferences: could not store {} in {}; the change holds until the daemon stops: {}";

inline constexpr std::string_view kPreferencesSaveFailedFormat =
    "preferences: could not save {}; the change holds until the daemon stops: {}";

using PreferenceEdit = std::function<void(model::Preferences&)>;

// Returns whether the record was saved; a failure is a warning naming the
// file and the key.
bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log = daemon_log_sink);

// Saves a whole record; a failure is an error naming `what` was changed.
// Returns whether the record was saved.
bool save_preferences_logged(const std::filesystem::path& config_root, const model::Preferences& prefs,
                             std::string_view what, const LogSink& log = daemon_log_sink);

}  // namespace quorvane::headless
