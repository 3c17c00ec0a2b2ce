// A tab's processes found by lineage: real tab programs below the reaper
// program of this build, ended however they left the shell (a new session,
// a double fork, a new process title that wipes the mark, programs forking
// as fast as they can), with another tab's programs left alone and nothing
// left a zombie; a number that no longer names the process listed is never
// signalled; and, in fixture process tables, what an earlier daemon run left.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <thread>

#include "headless/earlier_run.h"
#include "headless/old_processes.h"
#include "headless/process_hold.h"
#include "headless/process_tree.h"
#include "lib/file_io.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "lib/sealed_program.h"

namespace qh = quorvane::headless;
namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

bool alive(pid_t pid) {
  const auto stat = ql::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && (*stat)[close + 2] != 'Z';
}

char state_of(pid_t pid) {
  const auto stat = ql::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  return stat ? (*stat)[stat->rfind(')') + 2] : '?';
}

// Waits for a state with a generous bound: a loaded machine is slow, never
// wrong.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One tab's program below a reaper, as the daemon starts it.
class ReapedTab {
 public:
  ReapedTab(const std::string& id, const std::string& script) {
    auto pty = ql::open_pty({24, 80, 0, 0});
    EXPECT_TRUE(pty.ok());
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", script};
    req.env = {{"_TAB_ID", id}};
    req.pty_slave = pty->slave.get();
    auto r = ql::spawn_below_reaper(req, {QV_REAPER_PATH, ql::kReaperProgramName, {}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return;
    master_ = std::move(pty->master);
    tab_.tab_id = id;
    tab_.program = r->program;
    auto reaper = std::make_shared<quorvane::tab_reaper::RunningReaper>();
    reaper->pid = r->reaper;
    reaper->pidfd = std::move(r->reaper_fd);
    tab_.reaper = reaper;
  }
  ~ReapedTab() {
    // Whatever a failing test left below the reaper goes with it, however
    // fast it forks: killed again until the reaper has ended (it may have
    // been stopped), and the reaper itself at last.
    if (!tab_.reaper) return;
    master_.reset();
    const pid_t r = tab_.reaper->pid;
    wait_until(
        [&] {
          ::kill(r, SIGCONT);
          for (const pid_t p : qh::subtree_of(quorvane::agent_probe::live_proc(), r, ::getpid())) {
            if (p != r) ::kill(p, SIGKILL);
          }
          return !quorvane::tab_reaper::still_runs(*tab_.reaper);
        },
        30s);
    ::kill(r, SIGKILL);
    (void)ql::wait_child(r, false);
  }

  const qh::TabProcesses& processes() const { return tab_; }
  pid_t reaper() const { return tab_.reaper ? tab_.reaper->pid : -1; }

  // Whether the reaper has ended (it ends once nothing is left below it)
  // and has been reaped, within `limit`.
  bool reaper_ends(std::chrono::milliseconds limit) {
    const bool ended = wait_until(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(reaper()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == reaper();
        },
        limit);
    if (ended) (void)ql::wait_child(reaper(), false);
    return ended;
  }

 private:
  ql::UniqueFd master_;
  qh::TabProcesses tab_;
};

// Kills a process the test started when the test ends, passed or not
// (through its process descriptor: its number may name another by then).
struct KilledAtEnd {
  ql::UniqueFd fd;
  explicit KilledAtEnd(pid_t p) : fd(p > 1 ? ql::open_pidfd(p) : ql::UniqueFd()) {}
  ~KilledAtEnd() {
    if (fd) (void)::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }
};

class TabLineage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-lineage-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The pid a program wrote to `name` in the test folder.
  pid_t pid_in(const std::string& name) {
    std::optional<std::string> text;
    EXPECT_TRUE(wait_until([&] { return (text = ql::read_whole_file(dir_ / name)).has_value(); })) << name;
    return text ? static_cast<pid_t>(std::stol(*text)) : -1;
  }

  std::string d() const { return dir_.string(); }

  fs::path dir_;
};

}  // namespace

TEST_F(TabLineage, EveryProgramBelowTheReaperEndsHoweverItLeftTheShell) {
  const std::string d = this->d();
  // A double fork into a session of its own that then overwrites its
  // environment with a process title, as servers do.
  const std::string title = "use POSIX qw(setsid); exit 0 if fork; setsid; exit 0 if fork; $0 = q(worker); "
                            "open(my $f, q(>), q(" + d + "/title.tmp)); print $f $$; close $f; rename q(" + d +
                            "/title.tmp), q(" + d + "/title); sleep 300";
  const bool have_perl = fs::exists("/usr/bin/perl");
  std::string script = "setsid sh -c 'echo $$ > " + d + "/setsid.tmp; mv " + d + "/setsid.tmp " + d +
                       "/setsid; exec sleep 300' & "
                       "(sh -c 'echo $$ > " + d + "/double.tmp; mv " + d + "/double.tmp " + d +
                       "/double; exec sleep 300' &) ; "
                       "env -i setsid sh -c 'echo $$ > " + d + "/cleared.tmp; mv " + d + "/cleared.tmp " + d +
                       "/cleared; exec sleep 300' & ";
  if (have_perl) script += "/usr/bin/perl -e '" + title + "' & ";
  script += "exec sleep 300";
  ReapedTab tab("t", script);
  ReapedTab other("u", "sh -c 'echo $$ > " + d + "/other.tmp; mv " + d + "/other.tmp " + d +
                           "/other; exec sleep 300' & exec sleep 300");
  std::vector<pid_t> started = {pid_in("setsid"), pid_in("double"), pid_in("cleared")};
  if (have_perl) {
    const pid_t worker = pid_in("title");
    started.push_back(worker);
    EXPECT_FALSE(qh::tab_mark_of(quorvane::agent_probe::live_proc(), worker)) << "the title wiped the mark";
  }
  const pid_t others = pid_in("other");
  for (const pid_t p : started) ASSERT_TRUE(alive(p)) << p;
  EXPECT_NE(::getsid(started[0]), ::getsid(tab.processes().program));

  const auto left = qh::end_tab_processes(tab.processes(), nullptr);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(alive(tab.processes().program));
  for (const pid_t p : started) EXPECT_FALSE(alive(p)) << p;
  EXPECT_TRUE(tab.reaper_ends(60s)) << "nothing is left below the reaper, which reaped it all";
  EXPECT_TRUE(alive(others)) << "another tab's program is left alone";
  EXPECT_TRUE(alive(other.processes().program));
}

TEST_F(TabLineage, ProgramsForkingAsFastAsTheyCanEndWithAllTheyStarted) {
  // Four loops, each leaving an orphan per turn as fast as it can, all of
  // them deaf to the terminal's hang-up.
  std::string script = "trap '' HUP; ";
  for (int i = 0; i < 4; ++i) script += "sh -c 'while :; do (sleep 300 &); done' & ";
  script += "touch " + d() + "/go; exec sleep 300";
  ReapedTab tab("t", script);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "go"); }, 60s));
  ASSERT_TRUE(wait_until(
      [&] { return qh::subtree_of(quorvane::agent_probe::live_proc(), tab.reaper(), ::getpid()).size() > 20; }, 60s))
      << "the loops are running";

  const auto left = qh::end_tab_processes(tab.processes(), nullptr);
  EXPECT_TRUE(left.empty()) << left.size() << " still alive";
  EXPECT_TRUE(tab.reaper_ends(60s)) << "nothing started before the end outlived it";
}

TEST_F(TabLineage, AReaperStoppedByItsOwnTabRunsAgainAndReapsWhatWasEnded) {
  // The program stops its own reaper, then goes on below it.
  ReapedTab tab("t", "sleep 300 & echo $! > " + d() + "/bg.tmp; mv " + d() + "/bg.tmp " + d() +
                         "/bg; kill -STOP $PPID; exec sleep 300");
  const pid_t background = pid_in("bg");
  ASSERT_TRUE(wait_until([&] { return state_of(tab.reaper()) == 'T'; }, 60s)) << "the reaper stopped";

  EXPECT_TRUE(qh::end_tab_processes(tab.processes(), nullptr).empty()) << "nothing left as a zombie below it";
  EXPECT_FALSE(alive(background));
  EXPECT_TRUE(tab.reaper_ends(60s)) << "it ran again, reaped what was ended and ended";
}

TEST_F(TabLineage, WhatAnEarlierProgramOfTheTabLeftBelowItsReaperEndsWithTheTab) {
  // The tab's program before a respawn, whose reaper still holds a
  // background program, and the program the tab runs now. Marked otherwise,
  // so that only the earlier reaper leads to it.
  ReapedTab before("t-before", "trap '' HUP; sh -c 'echo $$ > " + d() + "/left.tmp; mv " + d() + "/left.tmp " + d() +
                            "/left; exec sleep 300' & exec sleep 300");
  const pid_t left = pid_in("left");
  ::kill(before.processes().program, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !alive(before.processes().program); }));
  ASSERT_TRUE(alive(left)) << "it outlives the program";
  ReapedTab now("t", "exec sleep 300");

  qh::TabProcesses tab = now.processes();
  tab.respawned_reapers = {before.processes().reaper};
  EXPECT_TRUE(qh::end_tab_processes(tab, nullptr).empty());
  EXPECT_FALSE(alive(left)) << "looked for below the earlier reaper too";
  EXPECT_TRUE(before.reaper_ends(60s));
  EXPECT_TRUE(now.reaper_ends(60s));
}

TEST_F(TabLineage, ANumberThatNoLongerNamesTheProcessListedIsNotTaken) {
  // A real process, listed in a fixture table as the child of a reaper
  // (1000) though the table's own line for it names another parent: the
  // number has passed to a process that is not the tab's.
  ql::SpawnRequest req;
  req.program = "/bin/sleep";
  req.args = {"30"};
  auto pid = ql::spawn_process(req);
  ASSERT_TRUE(pid.ok());
  const std::string x = std::to_string(*pid);
  const fs::path root = dir_ / "proc";
  fs::create_directories(root / "1000" / "task" / "1000");
  std::ofstream(root / "1000" / "task" / "1000" / "children") << x << " ";
  fs::create_directories(root / x);
  const quorvane::agent_probe::ProcFs proc(root);

  std::ofstream(root / x / "stat") << x << " (sleep) S 999 1 1 0";
  {
    qh::ProcessHold hold(proc, ::getpid());
    EXPECT_EQ(hold.hold_below(1000, 1000), 0u);
    EXPECT_FALSE(hold.held(*pid));
  }
  EXPECT_TRUE(alive(*pid));
  EXPECT_NE(state_of(*pid), 'T') << "neither stopped nor killed";

  std::ofstream(root / x / "stat") << x << " (sleep) S 1000 1 1 0";
  qh::ProcessHold hold(proc, ::getpid());
  EXPECT_EQ(hold.hold_below(1000, 1000), 1u);
  EXPECT_TRUE(wait_until([&] { return state_of(*pid) == 'T'; })) << "held: stopped at once";
  hold.kill_all();
  EXPECT_TRUE(hold.wait_gone(std::chrono::steady_clock::now() + 5s).empty());
  const auto status = ql::wait_child(*pid, false);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(TabLineage, AProgramLeftByAnEarlierRunIsFoundByItsMark) {
  // Started through a double fork by a shell that is not below this
  // process's lineage any more: its parent is the system's.
  const std::string d = this->d();
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "(sh -c 'echo $$ > " + d + "/left.tmp; mv " + d + "/left.tmp " + d + "/left; exec sleep 300' &)"};
  req.env = {{"_TAB_ID", "earlier-t"}};
  auto sh = ql::spawn_process(req);
  ASSERT_TRUE(sh.ok());
  (void)ql::wait_child(*sh, false);
  const pid_t left_running = pid_in("left");
  const KilledAtEnd end_it(left_running);  // whatever the outcome, not left for its 300 s
  ASSERT_TRUE(alive(left_running));

  qh::TabProcesses tab;
  tab.tab_id = "earlier-t";
  EXPECT_TRUE(qh::end_tab_processes(tab, nullptr).empty());
  EXPECT_TRUE(alive(left_running)) << "looked for only where the tab may have some";
  tab.earlier_run = true;
  EXPECT_TRUE(qh::end_tab_processes(tab, nullptr).empty());
  EXPECT_TRUE(wait_until([&] { return !alive(left_running); }))
      << "parent " << qh::parent_of(quorvane::agent_probe::live_proc(), left_running).value_or(-1);
}

namespace {

// A fixture process table: per process its parent, executable, mark and
// children.
class FakeTable {
 public:
  explicit FakeTable(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  void process(pid_t pid, pid_t parent, const std::string& exe, const std::optional<std::string>& mark,
               const std::string& cmdline = {}) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "task" / std::to_string(pid));
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir / "stat") << pid << " (p) S " << parent << " 1 1 0";
    std::ofstream(dir / "environ", std::ios::binary) << (mark ? "PATH=/bin\0_TAB_ID="s + *mark + "\0"s : "PATH=/bin\0"s);
    fs::create_symlink(exe, dir / "exe");
    std::ofstream(root_ / std::to_string(parent) / "task" / std::to_string(parent) / "children", std::ios::app)
        << pid << " ";
  }

  quorvane::agent_probe::ProcFs proc() const { return quorvane::agent_probe::ProcFs(root_); }

 private:
  fs::path root_;
};

}  // namespace

TEST_F(TabLineage, WhatAnEarlierRunLeftIsTakenUnlessARunningProgramOfOursHoldsIt) {
  FakeTable t(dir_ / "proc");
  const std::string daemon = "/opt/q/quorvane-headless";
  const std::string reaper = ql::sealed_program_exe_link(ql::kReaperProgramName);
  // A reaper's command line: its name, the program's pid and the daemon it
  // serves.
  const std::string ours = ql::kReaperProgramName + "\0"s + "301\0"s + "dme1\0"s;
  const std::string theirs = ql::kReaperProgramName + "\0"s + "901\0"s + "dforeign\0"s;
  fs::create_directories(dir_ / "proc" / "1" / "task" / "1");
  t.process(100, 1, daemon, std::nullopt);     // this daemon
  t.process(200, 1, "/usr/bin/perl", "A");     // left running: taken
  t.process(300, 1, reaper, "A", ours);        // the tab's reaper of the earlier run
  t.process(301, 300, "/bin/sleep", "A");      // below it: its subtree is the caller's to take
  t.process(400, 100, reaper, "A");            // this run's reaper of the tab: never
  t.process(401, 400, "/bin/bash", "A");
  t.process(500, 1, daemon, std::nullopt);     // another running daemon (a read-only copy)...
  t.process(501, 500, reaper, "A");            // ...whose tab of the same id is its own
  t.process(502, 501, "/bin/bash", "A");
  t.process(600, 1, "/bin/bash", "B");         // another tab's
  t.process(700, 1, "/bin/bash", std::nullopt);
  t.process(701, 700, "/bin/bash", "A");       // below an unmarked process of nobody's: taken
  t.process(800, 1, "/bin/bash", "");          // an empty mark is nobody's
  t.process(900, 1, reaper, "A", theirs);      // a reaper of another daemon's tab of the same id...
  t.process(901, 900, "/bin/bash", "A");       // ...holds that daemon's programs: never
  // The reaper of a tab the earlier run made but never saved.
  const std::string ours_unsaved = ql::kReaperProgramName + "\0"s + "1001\0"s + "dme1\0"s;
  t.process(1000, 1, reaper, "Z", ours_unsaved);
  t.process(1001, 1000, "/bin/bash", "Z");
  const auto proc = t.proc();

  std::vector<std::pair<pid_t, bool>> roots;
  for (const auto& r : qh::earlier_run_roots(proc, 100, "dme1", "A")) roots.emplace_back(r.pid, r.reaper);
  EXPECT_EQ(roots, (std::vector<std::pair<pid_t, bool>>{{200, false}, {300, true}, {301, false}, {701, false}}));
  EXPECT_TRUE(qh::earlier_run_roots(proc, 100, "dme1", "").empty());
  EXPECT_EQ(qh::ids_with_earlier_programs(proc, 100, "dme1", {"A", "B", "C", ""}),
            (std::set<std::string>{"A", "B"}));
  // At start-up every reaper this daemon's earlier run left is continued
  // (one a program of its tab stopped would never reap nor end), whatever
  // tab it serves, saved or not, once checked again; no other process is.
  std::vector<pid_t> continued;
  const auto cont = [&](pid_t pid, const std::function<bool()>& still_it) {
    if (still_it()) continued.push_back(pid);
  };
  qh::continue_earlier_reapers(proc, 100, "dme1", cont);
  std::sort(continued.begin(), continued.end());
  EXPECT_EQ(continued, (std::vector<pid_t>{300, 1000}));
  // Another daemon's left reaper is continued by that daemon only; without
  // an identity nothing is told this daemon's.
  continued.clear();
  qh::continue_earlier_reapers(proc, 100, "dforeign", cont);
  EXPECT_EQ(continued, std::vector<pid_t>{900});
  continued.clear();
  qh::continue_earlier_reapers(proc, 100, "", cont);
  EXPECT_TRUE(continued.empty());
}

namespace {

// A fixture table in which one process is between two images for its first
// `loading_looks` looks: its environment and command line read empty, as the
// kernel shows them while it builds the new image.
class LoadingTable final : public quorvane::agent_probe::ProcFs {
 public:
  LoadingTable(fs::path root, pid_t loading, int loading_looks)
      : ProcFs(std::move(root)), loading_(loading), loading_looks_(loading_looks) {}

  std::optional<std::string> read(std::uint32_t pid, std::string_view file) const override {
    if (static_cast<pid_t>(pid) == loading_ && environ_looks_ < loading_looks_) {
      if (file == "environ") {
        ++environ_looks_;
        return std::string();
      }
      if (file == "cmdline") return std::string();
    }
    return ProcFs::read(pid, file);
  }

 private:
  pid_t loading_;
  int loading_looks_;
  mutable int environ_looks_ = 0;
};

}  // namespace

TEST_F(TabLineage, AProgramMetBetweenTwoImagesIsFoundByItsMarkOnceLoaded) {
  FakeTable t(dir_ / "proc");
  fs::create_directories(dir_ / "proc" / "1" / "task" / "1");
  t.process(100, 1, "/opt/q/quorvane-headless", std::nullopt);  // this daemon
  t.process(200, 1, "/bin/sleep", "A", "sleep\0"s + "300\0"s);   // left running, loading its next program
  const LoadingTable proc(dir_ / "proc", 200, 3);
  std::vector<pid_t> roots;
  for (const auto& r : qh::earlier_run_roots(proc, 100, "dme1", "A")) roots.push_back(r.pid);
  EXPECT_EQ(roots, std::vector<pid_t>{200}) << "its mark read once the load was done";
}

namespace {

// The process table, except that the children `program` lists change
// from one look to the next, as they do below a program that forks while the
// search goes on: nothing at the first look, then one more process at each
// later look (from `later`, in order), each shown as the program's child.
class ForkingTable final : public quorvane::agent_probe::ProcFs {
 public:
  ForkingTable(fs::path root, pid_t program, std::vector<pid_t> later)
      : ProcFs(root), program_(program), later_(std::move(later)) {
    fs::create_directories(root / std::to_string(program) / "task" / std::to_string(program));
    for (const pid_t p : later_) fs::create_directories(root / std::to_string(p) / "task" / std::to_string(p));
  }

  std::optional<std::string> read(std::uint32_t pid, std::string_view file) const override {
    const std::string own = "task/" + std::to_string(program_) + "/children";
    if (static_cast<pid_t>(pid) == program_ && file == own) {
      std::string text;
      for (std::size_t i = 0; i < std::min(looks_, later_.size()); ++i) text += std::to_string(later_[i]) + " ";
      ++looks_;
      return text;
    }
    if (file == "stat") {
      // The process's real state, the parent this table gives it.
      const char state = state_of(static_cast<pid_t>(pid));
      if (state == '?') return std::nullopt;
      // The real start time in field 22.
      const auto start = qh::start_time_of(quorvane::agent_probe::live_proc(), static_cast<pid_t>(pid));
      return std::to_string(pid) + " (sleep) " + state + " " + std::to_string(program_) +
             " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start.value_or(0));
    }
    return std::nullopt;
  }

 private:
  pid_t program_;
  std::vector<pid_t> later_;
  mutable std::size_t looks_ = 0;
};

// Tab `t` whose program is `program`, this process's own child, ended
// through the table `proc` by a process that adopts no orphans.
struct OwnChildTab {
  qh::TabProcesses tab;
  qh::ProcessEndHost host;
  OwnChildTab(pid_t program, const quorvane::agent_probe::ProcFs& proc) {
    tab.tab_id = "t";
    tab.program = program;
    tab.program_start = qh::start_time_of(quorvane::agent_probe::live_proc(), program);
    host.proc = &proc;
    host.adopting = false;
  }
};

pid_t start_sleep() {
  ql::SpawnRequest req;
  req.program = "/bin/sleep";
  req.args = {"30"};
  auto pid = ql::spawn_process(req);
  EXPECT_TRUE(pid.ok());
  return pid.ok() ? *pid : -1;
}

}  // namespace

TEST_F(TabLineage, TheSearchIsRepeatedUntilItFindsNothingNew) {
  const pid_t program = start_sleep();
  const pid_t late = start_sleep();
  const ForkingTable proc(dir_ / "proc", program, {late});
  const OwnChildTab t(program, proc);
  EXPECT_TRUE(qh::end_tab_processes(t.tab, nullptr, t.host).empty());
  for (const pid_t p : {program, late}) {
    const auto status = ql::wait_child(p, false);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "found at the second look and ended";
  }
}

TEST_F(TabLineage, WhatIsStillNewWhenThePassesRunOutIsNamed) {
  const pid_t program = start_sleep();
  const std::vector<pid_t> late = {start_sleep(), start_sleep(), start_sleep()};
  const ForkingTable proc(dir_ / "proc", program, late);
  OwnChildTab t(program, proc);
  t.host.max_passes = 2;
  // Two passes hold the program and the first late child; a last search
  // finds the second, which is ended too but named: more may have followed.
  EXPECT_EQ(qh::end_tab_processes(t.tab, nullptr, t.host), std::vector<pid_t>{late[1]});
  for (const pid_t p : {program, late[0], late[1]}) {
    const auto status = ql::wait_child(p, false);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
  }
  ::kill(late[2], SIGKILL);
  (void)ql::wait_child(late[2], false);
}

TEST_F(TabLineage, WithoutAReaperOnlyTheProcessWithTheProgramsStartTimeIsSignalled) {
  // The tab's program is this process's child; its number is signalled only
  // while it names a process started when the program was. Another child
  // that took a reaped program's number (another tab's shell) has another
  // start time.
  struct Case {
    const char* what;
    std::optional<std::int64_t> start_offset;  // from the process's real start time; none: unknown
    bool ended;
  };
  const Case cases[] = {
      {"the program itself", 0, true},
      {"another process that took the program's number", 1, false},
      {"a program whose start time was never read", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = start_sleep();
    ASSERT_GT(pid, 0);
    const auto start = qh::start_time_of(quorvane::agent_probe::live_proc(), pid);
    ASSERT_TRUE(start);
    qh::TabProcesses tab;
    tab.tab_id = "t";
    tab.program = pid;
    if (c.start_offset) tab.program_start = *start + static_cast<std::uint64_t>(*c.start_offset);
    qh::ProcessEndHost host;
    host.adopting = false;
    (void)qh::end_tab_processes(tab, nullptr, host);
    EXPECT_EQ(!alive(pid), c.ended);
    EXPECT_NE(state_of(pid), 'T') << "neither stopped nor killed, or killed";
    ::kill(pid, SIGKILL);
    (void)ql::wait_child(pid, false);
  }
}
