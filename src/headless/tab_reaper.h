// The reaper a tab's program runs below (lib::spawn_below_reaper): whatever
// the tab starts stays in its subtree, and the reaper ends only once nothing
// is left there. The tab's reader thread reaps it when it has ended.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "lib/unique_fd.h"

namespace quorvane::headless {

struct TabReaper {
  pid_t pid = -1;
  // Its process descriptor: whether the number still names it.
  lib::UniqueFd pidfd;
  // Set by the reader thread once it has reaped the reaper after a normal
  // end: nothing of the tab was left below it, and nothing went anywhere
  // else (a reaper that was killed instead leaves its orphans to the daemon).
  mutable std::atomic<bool> ended_clean{false};
};

}  // namespace quorvane::headless
