// Reaping adopted orphans: in a fixture table, only children nobody started
// on purpose are reaped; with real processes (this test process adopting
// orphans for the while), an orphan leaves no zombie and the exit status of
// programs started on purpose still reaches their own waiters, however the
// reaper's passes fall between their start and their wait.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

#include "headless/orphans.h"
#include "lib/file_io.h"
#include "lib/own_children.h"
#include "lib/process.h"
#include "lib/run_program.h"

namespace qh = quorvane::headless;
namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

class FixtureTable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-reap-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "100" / "task" / "100");
    fs::create_directories(root_ / "100" / "task" / "101");
    std::ofstream(root_ / "100" / "task" / "100" / "children") << "10 11";
    std::ofstream(root_ / "100" / "task" / "101" / "children") << "12";
  }
  void TearDown() override { fs::remove_all(root_); }

  qh::ReapHost host(const quorvane::agent_probe::ProcFs& proc) {
    qh::ReapHost h;
    h.proc = &proc;
    h.self = 100;
    h.reap = [this](pid_t pid) {
      asked_.push_back(pid);
      return ended_.count(pid) > 0 && ended_.erase(pid) > 0;
    };
    h.first_waitable = [this]() -> std::optional<pid_t> {
      if (waitable_.empty()) return std::nullopt;
      return waitable_.front();
    };
    return h;
  }

  fs::path root_;
  std::vector<pid_t> asked_;
  std::set<pid_t> ended_;
  std::vector<pid_t> waitable_;
};

}  // namespace

TEST_F(FixtureTable, OnlyChildrenNobodyStartedAreReaped) {
  const quorvane::agent_probe::ProcFs proc(root_);
  {
    ql::ChildRegistration r;
    r.keep(11);  // started on purpose: its own waiter takes its status
  }
  ended_ = {10, 11, 12};
  waitable_ = {11};
  EXPECT_EQ(qh::reap_orphans(host(proc)), 2u);
  std::sort(asked_.begin(), asked_.end());
  EXPECT_EQ(asked_, (std::vector<pid_t>{10, 12}));
  ql::forget_child(11);
}

TEST_F(FixtureTable, NothingEndedMeansNoLook) {
  const quorvane::agent_probe::ProcFs proc(root_);
  ended_ = {10};
  EXPECT_EQ(qh::reap_orphans(host(proc)), 0u);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(FixtureTable, AnOrphanTheListingMissedIsTakenFromTheKernelsReport) {
  const quorvane::agent_probe::ProcFs proc(root_);
  ended_ = {13};
  waitable_ = {13};
  auto h = host(proc);
  h.first_waitable = [this]() -> std::optional<pid_t> {
    if (ended_.count(13) == 0) return std::nullopt;
    return 13;
  };
  EXPECT_EQ(qh::reap_orphans(h), 1u);
  std::sort(asked_.begin(), asked_.end());
  EXPECT_EQ(asked_, (std::vector<pid_t>{10, 11, 12, 13}));
}

namespace {

// This process adopts orphans while the test runs.
class Adopting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    dir_ = fs::temp_directory_path() / ("qv-reap-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    fs::remove_all(dir_);
  }

  fs::path dir_;
};

bool has_entry(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

}  // namespace

TEST_F(Adopting, AnOrphanIsReapedAndTheParentsStatusIsKept) {
  // The program leaves a short-lived orphan behind and exits with 5; its
  // status stays with its waiter while the orphan is reaped.
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  const std::string f = (dir_ / "orphan").string();
  req.args = {"-c", "sleep 0.2 & echo $! > " + f + ".tmp; mv " + f + ".tmp " + f + "; exit 5"};
  auto pid = ql::spawn_process(req);
  ASSERT_TRUE(pid.ok());
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(text = ql::read_whole_file(dir_ / "orphan")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(text);
  const pid_t orphan = static_cast<pid_t>(std::stol(*text));
  while (has_entry(orphan) && std::chrono::steady_clock::now() < deadline) {
    (void)qh::reap_orphans();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(has_entry(orphan)) << "the orphan is left as a zombie";
  const auto status = ql::wait_child(*pid, false);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 5);
}

TEST_F(Adopting, HelpersKeepTheirExitStatusUnderConstantReaping) {
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop.load()) (void)qh::reap_orphans();
  });
  int wrong = 0;
  for (int i = 0; i < 40; ++i) {
    ql::RunRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", "exit 4"};
    auto run = ql::run_program(req);
    if (!run.ok() || run->exit_code != 4) ++wrong;
  }
  stop.store(true);
  reaper.join();
  EXPECT_EQ(wrong, 0);
}
