// Holding the processes of a tab that is being ended: each process found is
// opened as a process descriptor (which a reused number cannot redirect),
// checked to be still the process that was found (its parent, or its mark),
// and stopped at once, so that it starts nothing more while the search goes
// on. Once a search finds nothing new, everything held is killed together
// and waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "agent_probe/proc_fs.h"
#include "lib/unique_fd.h"

namespace quorvane::headless {

class ProcessHold {
 public:
  // `self` (this process) is never held, nor looked below.
  ProcessHold(const agent_probe::ProcFs& proc, pid_t self) : proc_(proc), self_(self) {}

  // Holds `pid` when it is not held yet (or the held process of that
  // number has gone and another, running, has it now) and, opened, still
  // passes `still_found` (asked once the descriptor is open, so that what it
  // reads describes the process the descriptor names). True when newly held.
  bool hold(pid_t pid, const std::function<bool()>& still_found);

  // Holds every process below `root` (a held process or `lineage_root`,
  // through children_of), each as long as its parent is held or is
  // `lineage_root` (the process the tab's programs stay below), so that a
  // number reused by an unrelated process is never taken. Held processes are
  // looked below again, for children they started before they stopped.
  // Returns how many were newly held.
  std::size_t hold_below(pid_t root, pid_t lineage_root);

  bool held(pid_t pid) const { return held_.count(pid) > 0; }
  // Whether `pid` is held and has not ended.
  bool running(pid_t pid) const;
  // Every held process, in the order it was held.
  const std::vector<pid_t>& pids() const { return order_; }

  // SIGKILL to every held process (a stopped one ends too).
  void kill_all();

  // Waits until every held process has ended or `deadline` has passed; the
  // ones still alive then, those that could not be signalled included.
  std::vector<pid_t> wait_gone(std::chrono::steady_clock::time_point deadline);

 private:
  struct Held {
    lib::UniqueFd fd;     // none where the kernel gives no process descriptor
    bool denied = false;  // a signal was refused
  };

  bool send(pid_t pid, Held& h, int sig);
  bool gone(pid_t pid, const Held& h) const;

  const agent_probe::ProcFs& proc_;
  pid_t self_;
  std::unordered_map<pid_t, Held> held_;
  std::vector<pid_t> order_;
};

}  // namespace quorvane::headless
