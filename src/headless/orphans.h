// The daemon's own orphans. Every tab's program runs below a tab reaper of
// its own (src/tab_reaper/), which adopts and reaps what the tab leaves
// behind. The daemon is the child
// subreaper too, for what is left when a tab has no reaper or its reaper is
// gone: adopted by the daemon instead of the system's init, it can still be
// found (by its mark) and ended with its tab. The adopted orphans are reaped
// here when they end; the children the daemon started on purpose are left to
// their own waiters (lib/own_children.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless {

// The thread that reaps what the daemon adopted.
inline constexpr char kOrphanThreadName[] = "orphans";
inline constexpr std::string_view kNoSubreaperFormat =
    "processes: cannot adopt what tabs leave behind ({}); a program that leaves its tab's shell is not ended with "
    "its tab";
inline constexpr std::string_view kNoOrphanThreadFormat =
    "processes: no thread reaps adopted programs ({}); they are reaped when a tab is respawned or closed";

struct ReapHost {
  const agent_probe::ProcFs* proc = nullptr;  // none: the live /proc
  pid_t self = 0;                              // 0: this process
  // Reaps `pid` when it has ended; true when it was reaped (default:
  // waitid without waiting).
  std::function<bool(pid_t)> reap;
  // A child with an end to report, left unreaped; none when no child has
  // one (default: waitid on any child, without waiting or reaping).
  std::function<std::optional<pid_t>()> first_waitable;
};

// One pass: reaps every child of `self` that has ended and was not started
// on purpose. Returns how many were reaped.
std::size_t reap_orphans(const ReapHost& host = {});

// Whether this process adopts orphans (asks the kernel).
bool adopting_orphans();

// Makes this process the child subreaper and starts the thread that reaps
// adopted orphans whenever a child ends. SIGCHLD is blocked in the calling
// thread, so it must run before any other thread is started (they inherit the
// mask and leave the signal to that thread). Programs started later get the
// default mask back (lib::spawn_process). Failures are logged; returns
// whether orphans are adopted.
bool start_orphan_reaping();

}  // namespace quorvane::headless
