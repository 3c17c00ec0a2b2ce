// The daemon's hold on one running tab reaper (the program of this folder,
// program_main.cpp, that a tab's program runs below): its number and its
// process descriptor. The tab's reader thread reaps the reaper once it has
// ended.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "lib/unique_fd.h"

namespace quorvane::tab_reaper {

struct RunningReaper {
  pid_t pid = -1;
  // Its process descriptor: whether the number still names it.
  lib::UniqueFd pidfd;
  // Set by the reader thread once it has reaped the reaper after a normal
  // end: nothing of the tab was left below it, and nothing went anywhere
  // else (a reaper that was killed instead leaves its orphans to the daemon).
  mutable std::atomic<bool> ended_clean{false};
};

// Whether the reaper still runs (its number still names it): while it does,
// something of its tab may be below it.
bool still_runs(const RunningReaper& reaper);

}  // namespace quorvane::tab_reaper
