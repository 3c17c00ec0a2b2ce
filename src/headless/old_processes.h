// Ending every process of a tab whose program is being replaced or closed,
// so that nothing started under the old settings (a network it should no
// longer have, an agent socket it should no longer reach) outlives the
// change.
//
// A tab's processes are found by lineage, which no program can change about
// itself: everything a tab starts stays below the tab's reaper, however it
// leaves the shell (a new session, a double fork, a daemon that closes every
// descriptor, a new process title). The tab's mark (_TAB_ID, inherited in the
// environment) serves only where lineage does not: a tab without a reaper (or
// whose reaper has gone), whose orphans the daemon adopts, and programs a tab
// left running before the daemon last stopped (earlier_run.h). The tab's
// control-group leaf, where the daemon has one, is emptied as well.
//
// The search is repeated while it finds anything new, each process stopped as
// soon as it is found, so that a program forking as fast as it can is caught
// with all its offspring; then everything found is killed at once, and the
// end is certain once the tab's reaper has ended too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"
#include "headless/tab.h"
#include "headless/tab_groups.h"

namespace quorvane::headless {

// How long the ending waits for the processes to be gone.
inline constexpr std::chrono::milliseconds kProcessEndWait{2000};
// At most this many searches; one that still finds new processes leaves
// them named as survivors.
inline constexpr std::size_t kMaxHoldPasses = 64;

inline constexpr std::string_view kProcessSurvivesFormat = "headless: process {} of tab '{}' could not be ended";

struct ProcessEndHost {
  const agent_probe::ProcFs* proc = nullptr;  // none: the live /proc
  std::chrono::milliseconds wait = kProcessEndWait;
  pid_t self = 0;                // 0: this process
  std::optional<bool> adopting;  // whether this process adopts orphans; none: ask the kernel
  std::size_t max_passes = kMaxHoldPasses;
  // This daemon's identity (tab_reaper/identity.h): a reaper an earlier run
  // left that names another daemon is not taken.
  std::string identity;
};

// Where a tab's processes are.
struct TabProcesses {
  std::string tab_id;
  // The tab's program (its shell): the reaper's child, or, without a
  // reaper, this process's.
  pid_t program = -1;
  // Without a reaper: the program's start time (Tab::child_start_time).
  // The number is signalled only while it names a process with this start
  // time; none: never.
  std::optional<std::uint64_t> program_start;
  std::shared_ptr<const tab_reaper::RunningReaper> reaper;
  // Reapers of the tab's earlier programs (before a respawn) that may still
  // hold something of it: searched below as the tab's own.
  std::vector<std::shared_ptr<const tab_reaper::RunningReaper>> respawned_reapers;
  // Whether programs that an earlier run of the daemon left are looked for.
  bool earlier_run = false;
};

TabProcesses processes_of(const Tab& tab);

// The reapers of `tab` (its own and its earlier ones) that still run: what
// a respawned tab carries on.
std::vector<std::shared_ptr<const tab_reaper::RunningReaper>> reapers_still_running(const Tab& tab);

// Sends SIGKILL to every process of the tab and waits for them to be gone:
// the leaf's members (through `groups`) and every process below the tab's
// reaper, until the reaper itself has ended (it ends as soon as nothing is
// left below it; what a listing missed meanwhile is searched for again).
// Without a live reaper: the program with every descendant and its
// process group (only while its number names a process with the program's
// start time that is still this process's unreaped child: after that its
// number may name an unrelated process, another tab's shell say), every process marked with
// the tab's id below this process with its descendants and, when the daemon
// has no leaf for the tab, every member of the program's session among the
// orphans this process adopted. With `earlier_run`, also what the tab left
// running before the daemon last stopped. Adopted orphans it ended are
// reaped (the tab's reaper reaps the rest). Returns the processes still
// alive once the wait is over, or found anew after the last search.
std::vector<pid_t> end_tab_processes(const TabProcesses& tab, TabGroupServices* groups,
                                     const ProcessEndHost& host = {});

}  // namespace quorvane::headless
