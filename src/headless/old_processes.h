// Ending every process of a tab whose program is being replaced or closed,
// so that nothing started under the old settings (a network it should no
// longer have, an agent socket it should no longer reach) outlives the
// change. The tab's control-group leaf is emptied where the daemon has one;
// the old shell's process tree, process group and (without a leaf) session
// are ended too, and so is every process that carries the tab's mark
// (marked_processes.h), which catches what left the leaf, the tree and the
// session, or was never in them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"
#include "headless/tab_groups.h"

namespace quorvane::headless {

// How long the ending waits for the processes to be gone.
inline constexpr std::chrono::milliseconds kProcessEndWait{2000};

inline constexpr std::string_view kProcessSurvivesFormat = "headless: process {} of tab '{}' could not be ended";

struct ProcessEndHost {
  const agent_probe::ProcFs* proc = nullptr;  // none: the live /proc
  std::chrono::milliseconds wait = kProcessEndWait;
  pid_t self = 0;                // 0: this process
  std::optional<bool> adopting;  // whether this process adopts orphans; none: ask the kernel
};

// Sends SIGKILL to every process of the tab whose program is `shell` and
// waits for them to be gone: the leaf's members (through `groups`), the
// shell with every descendant recorded before any of them dies, the shell's
// process group, every process marked with `tab_id` with its descendants
// and, when the daemon has no leaf for the tab, every member of the shell's
// session. The shell's tree and session are only walked while `shell` is
// still a child of this process: after it has been reaped its number may
// name an unrelated process. Adopted orphans it ended are reaped. Returns
// the processes still alive once the wait is over.
std::vector<pid_t> end_tab_processes(const std::string& tab_id, pid_t shell, TabGroupServices* groups,
                                     const ProcessEndHost& host = {});

}  // namespace quorvane::headless
