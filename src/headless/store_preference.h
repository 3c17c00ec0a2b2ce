// Saving one daemon-wide setting: the preferences file is loaded afresh, the
// one key set and the record saved, so that edits made since the last load
// (by hand or by a client command) survive. A refused or failed save is
// logged as a warning naming the file and the key (never the value); the
// caller's in-memory change stays in force either way.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "headless/log_sink.h"
#include "model/preferences.h"

namespace quorvane::headless {

inline constexpr std::string_view kStorePreferenceFailedFormat =
    "preferences: could not store {} in {}; the change holds until the daemon stops: {}";

using PreferenceEdit = std::function<void(model::Preferences&)>;

// Returns whether the record was saved.
bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log = daemon_log_sink);

}  // namespace quorvane::headless
