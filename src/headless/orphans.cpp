/*
 * Makes the daemon the child subreaper and reaps the orphans it adopts, leaving children started
 * on purpose to their own waiters. start_orphan_reaping blocks SIGCHLD, asks the kernel for
 * subreaper status, then starts a detached thread. That thread waits for SIGCHLD with sigwaitinfo
 * and runs a reaping pass each time. A pass first checks that any child is waitable at all, reaps
 * the ended children of self that are not its own, then drains the kernel's reports while they
 * name orphans.
 */
#include "headless/orphans.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "headless/log_sink.h"
#include "headless/process_tree.h"
#include "lib/log.h"
#include "lib/own_children.h"

namespace quorvane::headless {
namespace {

bool reap_ended(pid_t pid) {
  siginfo_t info{};
  // __WALL covers every kind of child. si_pid is checked because with WNOHANG waitid returns 0 and
  // leaves si_pid zero when the child has not ended.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | __WALL) == 0 && info.si_pid == pid;
}

std::optional<pid_t> any_waitable() {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so the caller can still decide whether it is an orphan
  // before reaping it.
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || info.si_pid <= 0) return std::nullopt;
  return info.si_pid;
}

[[noreturn]] void reap_loop() {
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  for (;;) {
    siginfo_t info{};
    // One pass per signal is enough even when several SIGCHLDs merge into one, since a pass reaps
    // every ended orphan it finds.
    if (::sigwaitinfo(&chld, &info) < 0) continue;  // interrupted: wait again
    try {
      (void)reap_orphans();
    } catch (const std::exception& e) {
      QV_WARN(kLogTarget, "processes: a reaping pass failed: {}", e.what());
    }
  }
}

}  // namespace

std::size_t reap_orphans(const ReapHost& host) {
  // ReapHost hooks replace the waitid calls when given; otherwise the defaults above are used.
  const auto& first_waitable = host.first_waitable ? host.first_waitable : std::function(any_waitable);
  // Most passes follow the end of a child its own waiter has already reaped.
  if (!first_waitable()) return 0;
  const agent_probe::ProcFs& proc = host.proc ? *host.proc : agent_probe::live_proc();
  const pid_t self = host.self > 0 ? host.self : ::getpid();
  const auto& reap = host.reap ? host.reap : std::function(reap_ended);
  std::size_t reaped = 0;
  const lib::OwnChildrenView own;
  for (const pid_t child : children_of(proc, self)) {
    // A child started on purpose is skipped even if it has ended, so its own waiter still gets its
    // status.
    if (!own.started_on_purpose(child) && reap(child)) ++reaped;
  }
  // The listing can miss a child that moves between threads meanwhile: the
  // kernel's own first report is taken too while it is an orphan's.
  while (const auto pid = first_waitable()) {
    // Stops at the first report naming an own child or one that cannot be reaped. Since WNOWAIT
    // leaves it waitable, the same pid would otherwise come back forever.
    if (own.started_on_purpose(*pid) || !reap(*pid)) break;
    ++reaped;
  }
  return reaped;
}

bool adopting_orphans() {
  int on = 0;
  // A failed call counts as not adopting.
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

bool start_orphan_reaping() {
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  // On failure SIGCHLD is unblocked again, and errno is kept across that call so the warning names
  // the prctl error.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
    errno = err;
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNoSubreaperFormat), std::strerror(errno)));
    return false;
  }
  // If the thread cannot start, subreaper status still holds and true is returned. Adopted orphans
  // are then reaped only by other reap_orphans calls.
  try {
    std::thread t([] {
      ::pthread_setname_np(::pthread_self(), kOrphanThreadName);
      reap_loop();
    });
    t.detach();
  } catch (const std::exception& e) {
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNoOrphanThreadFormat), e.what()));
  }
  return true;
}

}  // namespace quorvane::headless
