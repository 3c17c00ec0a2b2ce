#include "headless/old_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "headless/child_reaper.h"
#include "headless/marked_processes.h"
#include "headless/process_tree.h"
#include "lib/unique_fd.h"

namespace quorvane::headless {
namespace {

constexpr std::chrono::milliseconds kPollStep{1};

// One process to end: through a process descriptor where the kernel gives
// one (immune to a reused number), else by its number.
struct Target {
  pid_t pid = 0;
  lib::UniqueFd fd;
  bool denied = false;
};

lib::UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return lib::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return lib::UniqueFd();
#endif
}

bool send_kill(const Target& t) {
#ifdef SYS_pidfd_send_signal
  if (t.fd) return ::syscall(SYS_pidfd_send_signal, t.fd.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
#endif
  return ::kill(t.pid, SIGKILL) == 0 || errno == ESRCH;
}

bool gone(const Target& t, const agent_probe::ProcFs& proc) {
  if (t.fd) {
    pollfd p{t.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  const auto stat = proc.read(static_cast<std::uint32_t>(t.pid), "stat");
  if (!stat) return true;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Whether `pid` is (still) a child of this process, running or not yet
// reaped.
bool our_child(pid_t pid) {
  siginfo_t info{};
  return pid > 1 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

class TargetSet {
 public:
  explicit TargetSet(pid_t self) : self_(self) {}

  void add(pid_t pid) {
    if (pid <= 1 || pid == self_ || !seen_.insert(pid).second) return;
    Target t;
    t.pid = pid;
    t.fd = open_pidfd(pid);
    if (!t.fd && errno == ESRCH) return;  // already gone
    targets_.push_back(std::move(t));
  }

  std::vector<Target>& all() { return targets_; }

 private:
  pid_t self_;
  std::set<pid_t> seen_;
  std::vector<Target> targets_;
};

// Every process whose session is `session`: the process directory is only
// listed, and each id asked for its session with getsid(), which costs far
// less than having the kernel write out a stat file per process.
void add_session(TargetSet& set, pid_t session, const agent_probe::ProcFs& proc) {
  for (const pid_t pid : pid_entries(proc.root())) {
    if (::getsid(pid) == session) set.add(pid);
  }
}

}  // namespace

std::vector<pid_t> end_tab_processes(const std::string& tab_id, pid_t shell, TabGroupServices* groups,
                                     const ProcessEndHost& host) {
  const agent_probe::ProcFs& proc = host.proc ? *host.proc : agent_probe::live_proc();
  const bool walk = our_child(shell);
  const pid_t self = host.self > 0 ? host.self : ::getpid();
  const bool adopting = host.adopting.value_or(adopting_orphans());
  TargetSet set(self);
  // The shell and its descendants, each recorded before anything is
  // signalled.
  if (walk) {
    for (const pid_t pid : subtree_of(proc, shell, self)) set.add(pid);
  }
  for (const pid_t pid : marked_tab_processes(proc, self, tab_id)) set.add(pid);

  std::vector<pid_t> survivors;
  std::optional<std::vector<pid_t>> leaf;
  if (groups) leaf = groups->end_members(tab_id, host.wait);
  if (leaf) survivors = *leaf;
  if (walk) {
    // The shell leads its session and its process group (the terminal's
    // start made it so).
    if (!leaf) add_session(set, shell, proc);
    (void)::kill(-shell, SIGKILL);
  }
  for (Target& t : set.all()) t.denied = !send_kill(t);

  const auto deadline = std::chrono::steady_clock::now() + host.wait;
  for (;;) {
    std::size_t waiting = 0;
    std::vector<pollfd> fds;
    for (const Target& t : set.all()) {
      if (t.denied || gone(t, proc)) continue;
      ++waiting;
      if (t.fd) fds.push_back(pollfd{t.fd.get(), POLLIN, 0});
    }
    const auto now = std::chrono::steady_clock::now();
    if (waiting == 0 || now >= deadline) break;
    if (fds.size() == waiting) {
      // Every one has a process descriptor: sleep until one of them is gone.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(1, left.count())));
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  for (const Target& t : set.all()) {
    if (!gone(t, proc) && std::find(survivors.begin(), survivors.end(), t.pid) == survivors.end()) {
      survivors.push_back(t.pid);
    }
  }
  // What it ended that had been adopted is not left as a zombie until the
  // next child's end.
  if (adopting) (void)reap_orphans(ReapHost{&proc, self, {}, {}});
  return survivors;
}

}  // namespace quorvane::headless
