// Ending a tab's processes with real processes: a shell on a terminal of its
// own (so it leads its session and process group, as a tab's program does)
// leaves a child that moved to a session of its own, an orphan that stayed
// in its session, and a plain background child.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "headless/old_processes.h"
#include "headless/process_tree.h"
#include "lib/file_io.h"
#include "lib/process.h"

namespace qh = quorvane::headless;
namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

bool alive(pid_t pid) {
  const auto stat = ql::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && (*stat)[close + 2] != 'Z';
}

// A tab whose program is this process's own child (no reaper).
qh::TabProcesses own_child(const std::string& id, pid_t program) {
  qh::TabProcesses t;
  t.tab_id = id;
  t.program = program;
  // Read while it is surely the program, as the daemon reads it at spawn.
  t.program_start = qh::start_time_of(quorvane::agent_probe::live_proc(), program);
  return t;
}

class FakeLeaf final : public qh::TabGroupServices {
 public:
  void apply_limits(const std::string&, pid_t, const quorvane::model::TabResourceLimits&) override {}
  void reapply_limits(const std::string&, pid_t, const quorvane::model::TabResourceLimits&) override {}
  std::vector<pid_t> tab_pids(const std::string&) override { return {}; }
  void kill_tab(const std::string&) override {}
  std::optional<std::vector<pid_t>> end_members(const std::string& id, std::chrono::milliseconds) override {
    ended.push_back(id);
    return left;
  }
  std::vector<std::string> ended;
  std::optional<std::vector<pid_t>> left;
};

class OldProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-old-procs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      if (p > 1) ::kill(p, SIGKILL);
      if (adopting_) ::waitpid(p, nullptr, 0);  // an adopted one is ours to reap
    }
    if (adopting_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the shell and returns the pids it wrote: the setsid child, the
  // orphan in its session, the plain background child.
  void start() {
    const std::string d = dir_.string();
    start_script("setsid sleep 300 & echo $! > " + d + "/a.tmp; (sleep 300 & echo $! > " + d +
                     "/b.tmp); sleep 300 & echo $! > " + d + "/c.tmp; mv " + d + "/a.tmp " + d + "/a; mv " + d +
                     "/b.tmp " + d + "/b; mv " + d + "/c.tmp " + d + "/c; wait",
                 {"a", "b", "c"}, {});
    // The setsid child may still be on its way to its own session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pids_.empty() && std::chrono::steady_clock::now() < deadline) {
      if (::getsid(pids_[0]) == pids_[0]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Starts `script` as a tab's shell with `env` and reads the pids it
  // writes to `files`.
  void start_script(const std::string& script, const std::vector<std::string>& files, const ql::EnvList& env) {
    auto pty = ql::open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pty.ok());
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", script};
    req.env = env;
    req.pty_slave = pty->slave.get();
    auto pid = ql::spawn_process(req);
    ASSERT_TRUE(pid.ok());
    shell_ = *pid;
    master_ = std::move(pty->master);
    for (const std::string& f : files) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::optional<std::string> text;
      while (!(text = ql::read_whole_file(dir_ / f)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(text) << f;
      pids_.push_back(static_cast<pid_t>(std::stol(*text)));
    }
  }

  fs::path dir_;
  bool adopting_ = false;
  pid_t shell_ = -1;
  ql::UniqueFd master_;
  std::vector<pid_t> pids_;
};

}  // namespace

TEST_F(OldProcesses, WithoutALeafTheTreeAndTheSessionEnd) {
  // As the daemon does, this process adopts orphans: the session's member
  // that left the shell's tree is looked for among them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  adopting_ = true;
  start();
  ASSERT_EQ(pids_.size(), 3u);
  for (pid_t p : pids_) ASSERT_TRUE(alive(p)) << p;
  FakeLeaf no_leaf;
  const auto left = qh::end_tab_processes(own_child("t", shell_), &no_leaf);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(no_leaf.ended, std::vector<std::string>{"t"});
  EXPECT_FALSE(alive(shell_));
  for (pid_t p : pids_) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(OldProcesses, ALeafsSurvivorsAreReported) {
  start();
  FakeLeaf leaf;
  leaf.left = std::vector<pid_t>{4242};
  const auto left = qh::end_tab_processes(own_child("t", shell_), &leaf);
  EXPECT_EQ(left, std::vector<pid_t>{4242});
  // The tree and the process group end too; the session is the leaf's.
  EXPECT_FALSE(alive(shell_));
  EXPECT_FALSE(alive(pids_[0]));
  EXPECT_FALSE(alive(pids_[2]));
}

TEST_F(OldProcesses, APidThatIsNotOurChildIsLeftAlone) {
  start();
  // The plain background child is the shell's, not ours: its number could
  // name anything.
  const auto left = qh::end_tab_processes(own_child("t", pids_[2]), nullptr);
  EXPECT_TRUE(left.empty());
  for (pid_t p : pids_) EXPECT_TRUE(alive(p)) << p;
  EXPECT_TRUE(alive(shell_));
}

TEST_F(OldProcesses, ProgramsThatLeftTheTreeAndTheSessionAreFoundByTheirMark) {
  // As the daemon does, this process adopts orphans. The first program
  // starts a session of its own and is orphaned (a double fork), so neither
  // the shell's tree nor its session or process group holds it; the second
  // does the same under another tab's mark.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  adopting_ = true;
  const std::string d = dir_.string();
  auto orphan = [&](const std::string& f, const std::string& env) {
    return env + "setsid sh -c 'sleep 300 & echo $! > " + d + "/" + f + ".tmp; mv " + d + "/" + f + ".tmp " + d +
           "/" + f + "' & ";
  };
  start_script(orphan("a", "") + orphan("b", "_TAB_ID=u ") + "sleep 300", {"a", "b"}, {{"_TAB_ID", "t"}});
  ASSERT_EQ(pids_.size(), 2u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Adopted once the intermediate shells are gone.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pids_[0]), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ::waitid(P_PID, static_cast<id_t>(pids_[1]), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(::getsid(pids_[0]), ::getsid(shell_));

  const auto left = qh::end_tab_processes(own_child("t", shell_), nullptr);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(alive(shell_));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids_[0]))) << "ended and reaped, no zombie";
  EXPECT_TRUE(alive(pids_[1])) << "another tab's program is left alone";
}

TEST_F(OldProcesses, AChildForkedByAnotherThreadOfTheShellEnds) {
  // A multi-threaded program whose second thread forks a child that starts a
  // session of its own: only the tree holds it, and the kernel lists it
  // under the thread that forked it, not under the main thread.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    std::thread([fd = ready[1]] {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::setsid();
        for (;;) ::pause();
      }
      (void)!::write(fd, &grandchild, sizeof grandchild);
      for (;;) ::pause();  // the thread stays: its children stay listed under it
    }).detach();
    for (;;) ::pause();
  }
  shell_ = pid;
  ::close(ready[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);
  pids_.push_back(grandchild);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::getsid(grandchild) != grandchild && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::getsid(grandchild), grandchild);
  ASSERT_TRUE(alive(grandchild));

  const auto left = qh::end_tab_processes(own_child("t", shell_), nullptr);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(alive(shell_));
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive(grandchild) && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(alive(grandchild)) << "found through the forking thread's list of children";
}
