// What the process entry prepares before the daemon runs: the TLS library's
// default provider and its self-check, the single-instance lock, and the
// signal watcher that turns SIGINT, SIGTERM and SIGHUP into
// lib::shutdown_requested.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quorvane::headless {

inline constexpr std::string_view kInstanceLockFileName = "quorvane.lock";
inline constexpr std::string_view kInstanceLockedMessage =
    "quorvane-headless: another instance is already running.\n"
    "Pass --read-only to start an inspect-only copy that won't touch disk state.\n";
inline constexpr char kSignalThreadName[] = "ctrl-c";

// Initialises the TLS library with its default provider; repeated calls do
// nothing more.
void install_crypto_provider();

// Builds a TLS server configuration (TLS 1.3 and 1.2, the nine suites, the
// groups X25519, P-256 and P-384, no client authentication). An error
// carries the TLS library's message.
lib::Status check_crypto();

// How long a daemon tries for the instance lock before it says another
// instance runs: a read-only copy that tests the lock holds it (shared) for
// an instant, and a daemon starting in that instant must not be refused.
inline constexpr std::chrono::milliseconds kInstanceLockTries{100};
inline constexpr std::chrono::milliseconds kInstanceLockPause{5};

// Waits between two tries; false once the tries are over. The real one
// sleeps kInstanceLockPause until kInstanceLockTries have passed since its
// first call.
using LockPause = std::function<bool()>;
LockPause instance_lock_pause();

// Takes the exclusive advisory lock on <state_root>/quorvane/quorvane.lock,
// kept until the process ends, trying again after each `pause` while
// another holder has it. False only when another process still holds it
// once the pauses are over; a directory or file that cannot be made means
// no lock and true.
bool acquire_instance_lock(const std::filesystem::path& state_root, const LockPause& pause = instance_lock_pause());

// Whether another process holds that lock now (a daemon runs on this
// state folder); asked by a read-only copy, which takes no lock. The lock
// is only tested, never kept, and no file or folder is made.
bool instance_lock_held(const std::filesystem::path& state_root);

// Ignores SIGPIPE and installs the shutdown handlers with their "ctrl-c"
// thread. Runs at most once; failures leave the daemon without
// signal-driven shutdown.
void install_signal_handling();

}  // namespace quorvane::headless
