#include "headless/old_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "headless/earlier_run.h"
#include "headless/marked_processes.h"
#include "headless/orphans.h"
#include "headless/process_hold.h"
#include "headless/process_tree.h"
#include "lib/own_children.h"
#include "lib/process.h"

namespace quorvane::headless {
namespace {

// How often a reaper that has not ended yet is looked below again.
constexpr std::chrono::milliseconds kReaperRecheck{5};

// Whether `pid` is (still) a child of this process, running or not yet
// reaped.
bool our_child(pid_t pid) {
  siginfo_t info{};
  return pid > 1 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

std::vector<std::shared_ptr<const tab_reaper::RunningReaper>> reapers_still_running(const Tab& tab) {
  std::vector<std::shared_ptr<const tab_reaper::RunningReaper>> out;
  if (tab.reaper && tab_reaper::still_runs(*tab.reaper)) out.push_back(tab.reaper);
  for (const auto& r : tab.respawned_reapers) {
    if (r && tab_reaper::still_runs(*r)) out.push_back(r);
  }
  return out;
}

namespace {

bool running(const tab_reaper::RunningReaper& reaper) { return tab_reaper::still_runs(reaper); }

// One tab's processes, searched again on every pass and held as found.
class TabSearch {
 public:
  TabSearch(const TabProcesses& tab, ProcessHold& hold, const agent_probe::ProcFs& proc, pid_t self,
            std::string_view identity, bool leaf)
      : tab_(tab), hold_(hold), proc_(proc), self_(self), identity_(identity), leaf_(leaf),
        own_child_(!tab.reaper && our_child(tab.program) && is_program(tab.program)) {}

  // The program's number names it only while it is this process's own
  // unreaped child.
  bool own_child() const { return own_child_; }
  // Whether it looked among the orphans this process adopted (which are
  // this process's to reap); below a reaper, the reaper reaps.
  bool looked_below_self() const { return below_self_; }

  // The reapers whose subtrees it took (the tab's, and those an earlier run
  // left) that still run. A reaper ends as soon as nothing is left below
  // it, so the tab's processes are all gone exactly when none runs.
  std::vector<pid_t> running_reapers() {
    std::vector<pid_t> out;
    if (tab_.reaper && running(*tab_.reaper)) out.push_back(tab_.reaper->pid);
    for (const auto& r : tab_.respawned_reapers) {
      if (r && running(*r)) out.push_back(r->pid);
    }
    for (const auto& r : earlier_run_reapers_) {
      if (running(*r)) out.push_back(r->pid);
    }
    return out;
  }

  // Lets every running reaper run again: a program of the tab may have
  // stopped its own reaper (SIGSTOP to its parent), which would then never
  // reap what was ended below it, nor end. The reaper is the tab's own
  // process, so it is the tab's to continue.
  void wake_reapers() {
    if (tab_.reaper) wake(*tab_.reaper);
    for (const auto& r : tab_.respawned_reapers) {
      if (r) wake(*r);
    }
    for (const auto& r : earlier_run_reapers_) wake(*r);
  }

  // Descriptors to wait on for the running reapers' ends.
  std::vector<pollfd> reaper_polls() {
    std::vector<pollfd> out;
    if (tab_.reaper && tab_.reaper->pidfd && running(*tab_.reaper)) {
      out.push_back(pollfd{tab_.reaper->pidfd.get(), POLLIN, 0});
    }
    for (const auto& r : tab_.respawned_reapers) {
      if (r && r->pidfd && running(*r)) out.push_back(pollfd{r->pidfd.get(), POLLIN, 0});
    }
    for (const auto& r : earlier_run_reapers_) {
      if (r->pidfd && running(*r)) out.push_back(pollfd{r->pidfd.get(), POLLIN, 0});
    }
    return out;
  }

  // Holds what it finds; how many processes were held anew.
  std::size_t pass() {
    std::size_t added = 0;
    bool lineage = false;
    if (tab_.reaper && running(*tab_.reaper)) {
      added += hold_.hold_below(tab_.reaper->pid, tab_.reaper->pid);
      // The children listed were the reaper's if it still runs after they
      // were read.
      lineage = running(*tab_.reaper);
    }
    // A reaper that ended by itself had nothing left below it, and nothing
    // of the tab went elsewhere: there is nothing more to look for.
    if (!lineage && tab_.reaper && tab_.reaper->ended_clean.load()) lineage = true;
    // What the tab's programs before a respawn left that could not be ended
    // stays below their reapers.
    for (const auto& r : tab_.respawned_reapers) {
      if (r && running(*r)) added += hold_.hold_below(r->pid, r->pid);
    }
    if (!lineage) {
      below_self_ = true;
      if (own_child_) {
        // Checked again once its descriptor is open: that is the process
        // the descriptor names.
        if (hold_.hold(tab_.program, [&] { return is_program(tab_.program); })) ++added;
        added += hold_.hold_below(tab_.program, tab_.program);
      }
      added += hold_marked(marked_tab_roots(proc_, self_, tab_.tab_id));
      if (own_child_ && !leaf_) added += hold_session();
    }
    if (tab_.earlier_run) {
      std::vector<pid_t> marked;
      for (const EarlierRunRoot& r : earlier_run_roots(proc_, self_, identity_, tab_.tab_id)) {
        if (r.reaper) {
          added += hold_below_reaper(r.pid);
        } else {
          marked.push_back(r.pid);
        }
      }
      added += hold_marked(marked);
    }
    return added;
  }

 private:
  // Whether `pid` is one of the tab's reapers that still runs (its number is
  // its own until it is reaped).
  bool known_reaper(pid_t pid) const {
    if (tab_.reaper && tab_.reaper->pid == pid && running(*tab_.reaper)) return true;
    for (const auto& r : tab_.respawned_reapers) {
      if (r && r->pid == pid && running(*r)) return true;
    }
    return false;
  }

  // Whether `pid` is the tab's program, not a process that took its number
  // after it was reaped.
  bool is_program(pid_t pid) const {
    return tab_.program_start && start_time_of(proc_, pid) == tab_.program_start;
  }

  static void wake(const tab_reaper::RunningReaper& r) {
    if (!running(r)) return;
    if (r.pidfd) {
      (void)lib::signal_pidfd(r.pidfd.get(), SIGCONT);
      return;
    }
    // Without a descriptor only this process's own unreaped child: its
    // number cannot have passed to another process.
    if (our_child(r.pid)) (void)::kill(r.pid, SIGCONT);
  }

  // Each process found by its mark, checked to carry it still, with what
  // lies below it.
  std::size_t hold_marked(const std::vector<pid_t>& roots) {
    std::size_t added = 0;
    for (const pid_t r : roots) {
      // A reaper of the tab's is never ended: it would leave what it holds
      // to whoever adopts it, where a process that cannot be ended is no
      // longer seen. What is below it is the tab's by lineage.
      if (known_reaper(r)) {
        added += hold_.hold_below(r, r);
        continue;
      }
      if (hold_.hold(r, [&] {
            const auto mark = tab_mark_of(proc_, r);
            return mark && *mark == tab_.tab_id;
          })) {
        ++added;
      }
      if (hold_.held(r)) added += hold_.hold_below(r, r);
    }
    return added;
  }

  // What a reaper of an earlier run (still marked with the tab's id) holds;
  // the reaper itself ends, reaping it, once nothing is left below it.
  std::size_t hold_below_reaper(pid_t reaper) {
    for (const auto& r : earlier_run_reapers_) {
      if (r->pid == reaper && running(*r)) return hold_.hold_below(reaper, reaper);
    }
    // Kept open: its number cannot pass to another process, and it tells
    // when the reaper has ended.
    auto r = std::make_unique<tab_reaper::RunningReaper>();
    r->pid = reaper;
    r->pidfd = lib::open_pidfd(reaper);
    if (!r->pidfd && errno == ESRCH) return 0;
    const auto mark = tab_mark_of(proc_, reaper);
    if (!mark || *mark != tab_.tab_id) return 0;
    const std::size_t added = hold_.hold_below(reaper, reaper);
    earlier_run_reapers_.push_back(std::move(r));
    return added;
  }

  // Members of the program's session (it leads it: the terminal's start
  // made it so) that left its tree: orphans this process adopted, so only
  // its children that nobody started on purpose are looked below.
  std::size_t hold_session() {
    std::vector<pid_t> adopted;
    {
      const lib::OwnChildrenView own;
      for (const pid_t c : children_of(proc_, self_)) {
        if (!own.started_on_purpose(c)) adopted.push_back(c);
      }
    }
    std::size_t added = 0;
    for (const pid_t a : adopted) {
      for (const pid_t p : subtree_of(proc_, a, self_)) {
        if (hold_.held(p) || ::getsid(p) != tab_.program) continue;
        if (!hold_.hold(p, [&] { return ::getsid(p) == tab_.program; })) continue;
        ++added;
        added += hold_.hold_below(p, p);
      }
    }
    return added;
  }

  const TabProcesses& tab_;
  ProcessHold& hold_;
  const agent_probe::ProcFs& proc_;
  pid_t self_;
  std::string_view identity_;
  bool leaf_;
  bool own_child_;
  bool below_self_ = false;
  // Tab reapers an earlier run of the daemon left, found by their mark and
  // held open here (the tab's own reapers of this run, before its respawns,
  // are `tab_.respawned_reapers`).
  std::vector<std::unique_ptr<tab_reaper::RunningReaper>> earlier_run_reapers_;
};

void add_unique(std::vector<pid_t>& to, pid_t pid) {
  if (std::find(to.begin(), to.end(), pid) == to.end()) to.push_back(pid);
}

}  // namespace

TabProcesses processes_of(const Tab& tab) {
  TabProcesses p;
  p.tab_id = daemon_state::text_of(tab.id);
  p.program = tab.child_pid;
  p.program_start = tab.child_start_time;
  p.reaper = tab.reaper;
  p.respawned_reapers = tab.respawned_reapers;
  p.earlier_run = tab.earlier_run_programs;
  return p;
}

std::vector<pid_t> end_tab_processes(const TabProcesses& tab, TabGroupServices* groups, const ProcessEndHost& host) {
  const agent_probe::ProcFs& proc = host.proc ? *host.proc : agent_probe::live_proc();
  const pid_t self = host.self > 0 ? host.self : ::getpid();
  const bool adopting = host.adopting.value_or(adopting_orphans());

  std::vector<pid_t> survivors;
  std::optional<std::vector<pid_t>> leaf;
  if (groups) leaf = groups->end_members(tab.tab_id, host.wait);
  if (leaf) survivors = *leaf;

  ProcessHold hold(proc, self);
  TabSearch search(tab, hold, proc, self, host.identity, leaf.has_value());
  bool settled = false;
  for (std::size_t pass = 0; pass < host.max_passes && !settled; ++pass) settled = search.pass() == 0;
  // Its process group, while the program held (stopped) still runs: the
  // group's number is then surely the program's.
  if (search.own_child() && hold.running(tab.program)) (void)::kill(-tab.program, SIGKILL);
  hold.kill_all();
  search.wake_reapers();
  const auto deadline = std::chrono::steady_clock::now() + host.wait;
  if (!settled) {
    // Still finding new processes when the passes ran out: what a last
    // search finds is ended too, but named, since more may have followed.
    const std::size_t before = hold.pids().size();
    (void)search.pass();
    hold.kill_all();
    for (std::size_t i = before; i < hold.pids().size(); ++i) add_unique(survivors, hold.pids()[i]);
  }
  // Below a reaper the end is certain once the reaper itself has ended. A
  // listing of a tree that changes while it is read can miss a process;
  // while a reaper stays, what is still below it is searched for, held and
  // ended too.
  while (!search.running_reapers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds = search.reaper_polls();
    if (!fds.empty()) {
      (void)::poll(fds.data(), fds.size(), static_cast<int>(kReaperRecheck.count()));
    } else {
      std::this_thread::sleep_for(kReaperRecheck);
    }
    if (search.running_reapers().empty()) break;
    if (search.pass() > 0) hold.kill_all();
    search.wake_reapers();
  }
  for (const pid_t pid : hold.wait_gone(deadline)) add_unique(survivors, pid);
  for (const pid_t reaper : search.running_reapers()) {
    for (const pid_t pid : subtree_of(proc, reaper, self)) {
      if (pid != reaper) add_unique(survivors, pid);
    }
  }
  // What it ended that had been adopted is not left as a zombie until the
  // next child's end.
  if (adopting && search.looked_below_self()) (void)reap_orphans(ReapHost{&proc, self, {}, {}});
  return survivors;
}

}  // namespace quorvane::headless
