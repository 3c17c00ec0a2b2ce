// Process-wide flags shared by the process entry, the signal watcher, the
// daemon and the API: each is one atomic boolean, false at start. They are
// plain atomics with static storage and no destructor work, so any thread may
// read them until the process ends.
#pragma once

#include <atomic>

namespace quorvane::lib {

// Set by the "ctrl-c" thread after SIGINT, SIGTERM or SIGHUP; never cleared.
std::atomic<bool>& shutdown_requested();
// The daemon's --read-only flag; set by the process entry before any daemon
// thread exists and never changed afterwards.
std::atomic<bool>& read_only_mode();
// Relay mode: --relay, the relay_mode preference, or the relay-mode request.
std::atomic<bool>& relay_forced();
// The egress role derived from the preferences (false whenever a relay
// target is published).
std::atomic<bool>& relay_egress_flag();

inline bool is_read_only() { return read_only_mode().load(); }

}  // namespace quorvane::lib
