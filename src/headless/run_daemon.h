// The daemon: start-up, main loop and shutdown, and the process entry's
// daemon path around them.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/result.h"

namespace quorvane::headless {

inline constexpr std::string_view kClearEnvFormat =
    "clear_env: tabs spawn with a cleared environment (minimal allowlist + {} user var(s))";
inline constexpr std::string_view kApiStartingFormat = "API server starting on {} (TLS {})";
inline constexpr std::string_view kThreadSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kGuestKeepsApiUrl =
    "read-only copy beside the running daemon of this home: api.url keeps naming that daemon";
inline constexpr std::string_view kErrorPrefix = "quorvane-headless: ";
inline constexpr std::string_view kListenersNotClosedWarning =
    "API: a listener had not closed {} ms after the stop (its closing line, or answers still being written); the "
    "daemon ends without it";

// Saved tabs restored before the listeners start (a few tabs are all back
// by then), and between two publications of the tab list afterwards.
inline constexpr std::chrono::milliseconds kFirstRestoreSlice{300};
inline constexpr std::chrono::milliseconds kRestoreSlice{200};

// Starts the daemon and runs it until a shutdown signal has been handled;
// the logger is already installed (daemon_main does so before any thread
// starts). The only error is that not even a first tab could be started.
lib::Status run_daemon();

// The daemon path of the process entry: sets read_only_mode, takes the
// instance lock (unless read-only), installs the logger and the signal
// handling and runs the daemon. Returns the process's exit status.
int daemon_main(bool read_only);

}  // namespace quorvane::headless
