// Ending every process of a tab whose program is being replaced, so that
// nothing started under the old settings (a network it should no longer
// have, an agent socket it should no longer reach) outlives the change. The
// tab's control-group leaf is emptied where the daemon has one; the old
// shell's process tree, process group and (without a leaf) session are
// ended too, which catches what left the leaf or was never in it.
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
};

// Sends SIGKILL to every process of the tab whose program is `shell` and
// waits for them to be gone: the leaf's members (through `groups`), the
// shell with every descendant recorded before any of them dies, the shell's
// process group and, when the daemon has no leaf for the tab, every member
// of the shell's session. The shell's tree and session are only walked
// while `shell` is still a child of this process: after it has been reaped
// its number may name an unrelated process. Returns the processes still
// alive once the wait is over.
std::vector<pid_t> end_tab_processes(const std::string& tab_id, pid_t shell, TabGroupServices* groups,
                                     const ProcessEndHost& host = {});

}  // namespace quorvane::headless
