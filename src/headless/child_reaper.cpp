#include "headless/child_reaper.h"

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include "lib/paths.h"
#include "lib/process_flags.h"
#include "lib/sys_error.h"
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

// Writes the program to its private file: a new file in a folder of this
// user's alone (0700, not a link), renamed over the old one once whole, so
// that nobody else can change what the tabs run.
lib::Status write_private_reaper(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return lib::make_error(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return lib::make_error(dir.string() + ": not a folder of this user's");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return lib::make_error(dir.string() + ": " + std::strerror(errno));
  const std::filesystem::path tmp = dir / (std::string(lib::kReaperProgramName) + ".new");
  (void)::unlink(tmp.c_str());
  lib::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return lib::make_error(tmp.string() + ": " + std::strerror(errno));
  if (auto written = lib::write_fully(fd.get(), tab_reaper_image()); !written) {
    (void)::unlink(tmp.c_str());
    return lib::make_error(tmp.string() + ": " + written.error().message);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return lib::make_error(path.string() + ": " + std::strerror(err));
  }
  return lib::Status::Ok();
}

}  // namespace

std::filesystem::path private_tab_reaper_path() {
  return lib::state_dir() / lib::kProductDirName / "tab-reaper" / lib::kReaperProgramName;
}

std::optional<std::string> load_tab_reaper() {
  // Above the report pipe's place, which the reaper's starter fills before
  // loading it.
  auto sealed = lib::seal_program(lib::kReaperProgramName, tab_reaper_image(), lib::kReaperReportFd + 1);
  lib::Status loaded = sealed ? try_loading(sealed->path) : lib::Status(sealed.error());
  if (loaded) {
    // Held for the daemon's life: every tab's reaper is loaded through it.
    (void)sealed->fd.release();
    return std::move(sealed->path);
  }
  // A system that runs nothing from memory may still run a file: without a
  // reaper a tab's programs could only be found by their marks.
  std::string why = loaded.error().message;
  if (!lib::is_read_only()) {
    const std::filesystem::path path = private_tab_reaper_path();
    lib::Status from_file = write_private_reaper(path);
    if (from_file) from_file = try_loading(path.string());
    if (from_file) return path.string();
    why += "; from a file: " + from_file.error().message;
  }
  QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNoTabReaperFormat), why));
  return std::nullopt;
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
