// Ending a tab's processes with real processes: a shell on a terminal of its
// own (so it leads its session and process group, as a tab's program does)
// leaves a child that moved to a session of its own, an orphan that stayed
// in its session, and a plain background child.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "headless/old_processes.h"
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
    }
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the shell and returns the pids it wrote: the setsid child, the
  // orphan in its session, the plain background child.
  void start() {
    auto pty = ql::open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pty.ok());
    const std::string d = dir_.string();
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", "setsid sleep 300 & echo $! > " + d + "/a.tmp; (sleep 300 & echo $! > " + d +
                          "/b.tmp); sleep 300 & echo $! > " + d + "/c.tmp; mv " + d + "/a.tmp " + d + "/a; mv " + d +
                          "/b.tmp " + d + "/b; mv " + d + "/c.tmp " + d + "/c; wait"};
    req.pty_slave = pty->slave.get();
    auto pid = ql::spawn_process(req);
    ASSERT_TRUE(pid.ok());
    shell_ = *pid;
    master_ = std::move(pty->master);
    for (const char* f : {"a", "b", "c"}) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::optional<std::string> text;
      while (!(text = ql::read_whole_file(dir_ / f)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(text) << f;
      pids_.push_back(static_cast<pid_t>(std::stol(*text)));
    }
    // The setsid child may still be on its way to its own session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::getsid(pids_[0]) == pids_[0]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  fs::path dir_;
  pid_t shell_ = -1;
  ql::UniqueFd master_;
  std::vector<pid_t> pids_;
};

}  // namespace

TEST_F(OldProcesses, WithoutALeafTheTreeAndTheSessionEnd) {
  start();
  ASSERT_EQ(pids_.size(), 3u);
  for (pid_t p : pids_) ASSERT_TRUE(alive(p)) << p;
  FakeLeaf no_leaf;
  const auto left = qh::end_tab_processes("t", shell_, &no_leaf);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(no_leaf.ended, std::vector<std::string>{"t"});
  EXPECT_FALSE(alive(shell_));
  for (pid_t p : pids_) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(OldProcesses, ALeafsSurvivorsAreReported) {
  start();
  FakeLeaf leaf;
  leaf.left = std::vector<pid_t>{4242};
  const auto left = qh::end_tab_processes("t", shell_, &leaf);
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
  const auto left = qh::end_tab_processes("t", pids_[2], nullptr);
  EXPECT_TRUE(left.empty());
  for (pid_t p : pids_) EXPECT_TRUE(alive(p)) << p;
  EXPECT_TRUE(alive(shell_));
}
