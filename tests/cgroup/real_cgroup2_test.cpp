// Per-tab leaves on a real cgroup2 file system, mounted privately
// (private_cgroup2.h; root only, skipped otherwise). Only a sleeping child
// of the test is put into the test's group, which is removed before the
// child ends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "cgroup/setup.h"
#include "cgroup/tab_leaves.h"
#include "lib/file_io.h"
#include "../lib/private_cgroup2.h"

namespace quorvane::cgroup {
namespace {

namespace fs = std::filesystem;

// Runs the checks in the namespace; returns the failures, one per line.
std::string checks_in_namespace() {
  // Failures are gathered as text and returned, which is how the result comes back through
  // run_in_private_mounts.
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };

  const fs::path mount = test_support::mount_cgroup2_or_exit();
  // The group name carries the test's pid, so runs at the same time use different groups.
  const std::string name = "qv-test-" + std::to_string(::getpid());
  const fs::path group = mount / name;
  ::mkdir(group.c_str(), 0755);

  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    // The child only pauses, so it stays alive as a group member until it is killed.
    for (;;) ::pause();
  }

  // The start-up's checks against the real file system.
  const fs::path self_file = mount.parent_path() / (name + ".self");
  // The self file names the test's group as the "0::" entry, so find_cgroup_root takes that group
  // as the daemon's own.
  std::ofstream(self_file) << "0::/" << name << "\n";
  CgroupHost host;
  host.mount = mount;
  host.self_cgroup_file = self_file;
  // self_pid returns the child, so the move into supervisor puts the sleeper there, not the test
  // process.
  host.self_pid = [sleeper] { return sleeper; };
  expect(find_cgroup_root(host) == group, "the mount's group is not taken as root");
  expect(lib::read_whole_file(group / "supervisor" / "cgroup.procs").value_or("").find(std::to_string(sleeper)) !=
             std::string::npos,
         "the supervisor leaf does not hold the moved process");
  fs::remove(self_file);

  // The test's own pid is given as the daemon's, so apply and reapply refuse it; kill waits up to
  // kKillWait.
  TabLeaves leaves(group, false, LeafHost{mount, static_cast<std::uint32_t>(::getpid()), kKillWait});
  expect(leaves.tab_dir("a-b") == name + "/tab-a-b", "tab_dir is not the leaf relative to the mount");
  // Moves a pid into a leaf by writing its decimal text to the descriptor from open_procs.
  auto join = [](TabLeaves& l, std::string_view tab_id, pid_t pid) {
    auto fd = l.open_procs(tab_id);
    const std::string text = std::to_string(pid);
    return fd.ok() && ::write(fd->get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  expect(join(leaves, "a-b", sleeper), "the leaf's procs file could not be opened and written");
  const auto pids = leaves.tab_pids("a-b");
  expect(pids.size() == 1 && pids[0] == static_cast<std::uint32_t>(sleeper), "the child is not in its leaf");
  leaves.apply_limits("a-b", static_cast<std::uint32_t>(sleeper), model::TabResourceLimits{"1G", 50, 10});
  leaves.reapply_limits("a-b", static_cast<std::uint32_t>(sleeper), {});
  // None of these limit files may exist afterwards, showing that apply and reapply never create
  // files.
  for (const char* f : {"memory.max", "cpu.max", "pids.max"}) {
    expect(!fs::exists(group / "tab-a-b" / f), std::string("a limit file appeared: ") + f);
  }

  leaves.kill_tab("a-b");
  int status = 0;
  const bool reaped = ::waitpid(sleeper, &status, 0) == sleeper;
  // The member must have died from SIGKILL, the signal that writing cgroup.kill delivers.
  expect(reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the leaf's member was not killed");
  expect(!fs::exists(group / "tab-a-b"), "the killed leaf was not removed");
  expect(leaves.pending_removals() == 0, "a removal is left pending");

  // If the wait failed, the child is killed and reaped directly so it does not outlive the test.
  if (!reaped) {
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
  }

  // Without waiting, a leaf whose member is still dying stays busy; a later
  // retry removes it once the kernel has emptied it.
  const pid_t second = ::fork();
  if (second == 0) {
    for (;;) ::pause();
  }
  // A zero kill wait makes kill_tab return before the kernel has emptied the leaf, so its removal
  // is left pending.
  TabLeaves hasty(group, false, LeafHost{mount, static_cast<std::uint32_t>(::getpid()), std::chrono::milliseconds(0)});
  (void)hasty.tab_dir("b");
  (void)join(hasty, "b", second);
  hasty.kill_tab("b");
  ::waitpid(second, nullptr, 0);
  // Up to 100 retries about 2 ms apart, roughly 200 ms, for the kernel to finish emptying the
  // leaf.
  for (int i = 0; i < 100 && hasty.pending_removals() > 0; ++i) {
    hasty.retry_removals();
    if (hasty.pending_removals() > 0) ::usleep(2000);
  }
  expect(hasty.pending_removals() == 0 && !fs::exists(group / "tab-b"), "a busy leaf was not removed on retry");

  ::rmdir((group / "tab-b").c_str());
  ::rmdir((group / "tab-a-b").c_str());
  ::rmdir((group / "supervisor").c_str());
  // The leaves are removed first because rmdir fails on a group that still has children; a failure
  // here is reported.
  if (::rmdir(group.c_str()) != 0) failures += "the test group could not be removed\n";
  test_support::unmount_cgroup2(mount);
  return failures;
}

TEST(RealCgroup2, LeavesMoveKillAndRemoveWithoutCreatingLimitFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private cgroup2 mount";
  const std::optional<std::string> failures = test_support::run_in_private_mounts(checks_in_namespace);
  if (!failures) GTEST_SKIP() << "no private cgroup2 mount possible here";
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace quorvane::cgroup
