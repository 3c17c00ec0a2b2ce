#include "tab_reaper/running_reaper.h"

#include <poll.h>
#include <sys/wait.h>

namespace quorvane::tab_reaper {

bool still_runs(const RunningReaper& reaper) {
  if (reaper.pid <= 1) return false;
  if (reaper.pidfd) {
    pollfd p{reaper.pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Without a descriptor it is this process's child, unreaped while it is
  // listed here.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(reaper.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

}  // namespace quorvane::tab_reaper
