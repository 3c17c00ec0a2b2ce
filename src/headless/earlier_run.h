// Programs that tabs left running before the daemon last stopped (a clean
// stop leaves them, and so does a crash or a kill). They are not below this
// daemon, so they are found among the processes of the daemon's own user by
// the mark they inherited (_TAB_ID). A tab's reaper that outlived its daemon
// carries the mark too and still holds every orphan of its tab, whatever
// those did to their own environment; its subtree is the tab's by lineage.
// A process below a running program of the daemon's executable (a daemon,
// this one included, or its client) is never taken here: a running daemon's
// processes are that daemon's, and a client's are found through their own
// marked or reaped ancestors. A tab reaper names the daemon it serves (the
// identity of that daemon's state folder, tab_reaper/identity.h, handed in
// as `identity`): one that
// names another daemon (a copy of the executable run with a copy of the
// tabs, so with the same tab ids) holds that daemon's processes, never
// taken here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless {

// Sends SIGCONT to `pid` through a process descriptor, once `still_it`,
// asked after the descriptor is open (the number cannot pass to another
// process meanwhile), says it is the process meant.
using ContinueProcess = std::function<void(pid_t pid, const std::function<bool()>& still_it)>;
void continue_through_pidfd(pid_t pid, const std::function<bool()>& still_it);

// Continues (`cont`) every tab reaper an earlier run of this daemon left:
// each one that names `identity` and is below no running program of this
// executable, whatever tab it serves (saved or not: a tab made just before
// a crash or a kill may never have reached tabs.json). A program of its tab
// may have stopped it (SIGSTOP to its parent) before the daemon stopped; it
// would then never reap what ended below it (the tab's shell, ended with
// its terminal), nor end, and one would pile up per restart. Run once at
// start-up, before any tab of this run exists. Without an identity nothing
// can be told this daemon's, and nothing is continued.
void continue_earlier_reapers(const agent_probe::ProcFs& proc, pid_t self, std::string_view identity,
                              const ContinueProcess& cont = continue_through_pidfd);

// The ids among `ids` that mark such processes: looked up once at start-up,
// before any tab of this run exists.
std::set<std::string> ids_with_earlier_programs(const agent_probe::ProcFs& proc, pid_t self,
                                                std::string_view identity, const std::set<std::string>& ids);

// A process of a tab found by its mark. A tab reaper (the reaper program
// beside this daemon's executable) is left to end by itself once nothing is
// below it, reaping what was: only its subtree is to be ended.
struct EarlierRunRoot {
  pid_t pid = -1;
  bool reaper = false;
};

// The processes of tab `tab_id` found by their mark (the caller takes their
// subtrees), in process-id order.
std::vector<EarlierRunRoot> earlier_run_roots(const agent_probe::ProcFs& proc, pid_t self, std::string_view identity,
                                              std::string_view tab_id);

}  // namespace quorvane::headless
