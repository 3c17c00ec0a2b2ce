#include "headless/child_reaper.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "headless/log_sink.h"
#include "headless/process_tree.h"
#include "headless/tab_reaper_image.h"
#include "lib/log.h"
#include "lib/own_children.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "lib/sealed_program.h"

namespace quorvane::headless {
namespace {

bool reap_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | __WALL) == 0 && info.si_pid == pid;
}

std::optional<pid_t> any_waitable() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || info.si_pid <= 0) return std::nullopt;
  return info.si_pid;
}

[[noreturn]] void reap_loop() {
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  for (;;) {
    siginfo_t info{};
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
  const auto& first_waitable = host.first_waitable ? host.first_waitable : std::function(any_waitable);
  // Most passes follow the end of a child its own waiter has already reaped.
  if (!first_waitable()) return 0;
  const agent_probe::ProcFs& proc = host.proc ? *host.proc : agent_probe::live_proc();
  const pid_t self = host.self > 0 ? host.self : ::getpid();
  const auto& reap = host.reap ? host.reap : std::function(reap_ended);
  std::size_t reaped = 0;
  const lib::OwnChildrenView own;
  for (const pid_t child : children_of(proc, self)) {
    if (!own.started_on_purpose(child) && reap(child)) ++reaped;
  }
  // The listing can miss a child that moves between threads meanwhile: the
  // kernel's own first report is taken too while it is an orphan's.
  while (const auto pid = first_waitable()) {
    if (own.started_on_purpose(*pid) || !reap(*pid)) break;
    ++reaped;
  }
  return reaped;
}

namespace {

// Loads the sealed program once with no argument (it then ends at once), so
// that a system refusing to run programs from memory is found at start, not
// at every tab's start.
lib::Status try_loading(const std::string& path) {
  lib::SpawnRequest req;
  req.program = path;
  req.argv0 = lib::kReaperProgramName;
  auto pid = lib::spawn_process(req);
  if (!pid) return pid.error();
  int status = 0;
  while (lib::wait_own_child(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return lib::Status::Ok();
}

}  // namespace

std::optional<std::string> load_tab_reaper() {
  // Above the report pipe's place, which the reaper's starter fills before
  // loading it.
  auto sealed = lib::seal_program(lib::kReaperProgramName, tab_reaper_image(), lib::kReaperReportFd + 1);
  lib::Status loaded = sealed ? try_loading(sealed->path) : lib::Status(sealed.error());
  if (!loaded) {
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNoTabReaperFormat), loaded.error().message));
    return std::nullopt;
  }
  // Held for the daemon's life: every tab's reaper is loaded through it.
  (void)sealed->fd.release();
  return std::move(sealed->path);
}

bool adopting_orphans() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

bool start_child_reaper() {
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
    errno = err;
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNoSubreaperFormat), std::strerror(errno)));
    return false;
  }
  try {
    std::thread t([] {
      ::pthread_setname_np(::pthread_self(), kReaperThreadName);
      reap_loop();
    });
    t.detach();
  } catch (const std::exception& e) {
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNoReaperThreadFormat), e.what()));
  }
  return true;
}

}  // namespace quorvane::headless
