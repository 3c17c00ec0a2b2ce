// Finding the processes a tab started after they left its shell's process
// tree (a program started with setsid, a double fork, a daemon): every tab
// program inherits the tab's id in its environment (_TAB_ID), and while the
// daemon adopts orphans they all stay below it. A process that removes the
// mark from its environment, or whose environment the daemon may not read,
// and that has left the shell's tree is not found here.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless {

// The processes of tab `tab_id` found by their mark, each with every
// descendant it has (lineage needs no mark), among the descendants of
// `self` only: while `self` adopts orphans that is every process its tabs
// started, and nothing of another program's (another daemon's tab of the
// same id, say) is ever taken. A process marked with the tab's id is taken
// with its subtree, one marked with another id is passed over with its
// subtree (it belongs to that tab), and an unmarked or unreadable one is
// looked into. `self` itself is never listed; an empty id finds nothing.
std::vector<pid_t> marked_tab_processes(const agent_probe::ProcFs& proc, pid_t self, std::string_view tab_id);

// The same search, giving only the processes taken for their mark (the
// roots of the subtrees marked_tab_processes lists), parents first.
std::vector<pid_t> marked_tab_roots(const agent_probe::ProcFs& proc, pid_t self, std::string_view tab_id);

}  // namespace quorvane::headless
