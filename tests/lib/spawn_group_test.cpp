// A program started into a control group: it is in the group from its first
// instruction (below a reaper the program is, the reaper is not), and one
// that cannot join the group never runs. The group is made on a private
// cgroup2 mount (private_cgroup2.h; root only, skipped otherwise) and
// removed once its programs have ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/file_io.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "private_cgroup2.h"
#include "support/read_until.h"

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

const ql::ReaperCommand kReaper{QV_REAPER_PATH, ql::kReaperProgramName, {"dtest1"}};

// The program prints its own group line as the shell reads it in its first
// command (the redirection is opened by the shell itself).
constexpr const char* kPrintOwnGroup = "while read -r l; do case $l in 0::*) echo \"group=$l\";; esac; done < /proc/self/cgroup";

// The child's own /proc/self/cgroup as it read it just before loading its
// program (through the descriptor-sweep seam, which runs in the child after
// its last step towards the group): whatever runs after the load, and
// whoever would move the program then, cannot change it.
// Async-signal-safe.
char group_at_load[512];
int note_group_at_load() {
  const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::read(fd, group_at_load, sizeof group_at_load - 1);
  ::close(fd);
  group_at_load[n > 0 ? n : 0] = '\0';
  return 0;
}

using quorvane::test_support::read_until;

// The "0::" line of a process's /proc/<pid>/cgroup.
std::string group_line(pid_t pid) {
  const std::string text = ql::read_whole_file("/proc/" + std::to_string(pid) + "/cgroup").value_or("");
  const std::size_t at = text.find("0::");
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

// The ways a program is started, each on a terminal of its own: below a
// reaper in a folder it starts as its stage, which joined the group before
// its first instruction and loads the program in its place.
struct Spawner {
  const char* what;
  bool below_reaper;
  bool in_folder = false;
};
constexpr Spawner kSpawners[] = {
    {"spawn_process", false}, {"spawn_below_reaper", true}, {"spawn_below_reaper in a folder", true, true}};

struct Launched {
  ql::Result<pid_t> program = ql::make_error("not started");
  pid_t reaper = -1;
  ql::UniqueFd reports;
};

Launched spawn_with(const Spawner& s, ql::SpawnRequest req) {
  Launched r;
  if (!s.below_reaper) {
    r.program = ql::spawn_process(req);
    return r;
  }
  if (s.in_folder) req.cwd = fs::temp_directory_path().string();
  auto reaped = ql::spawn_below_reaper(req, kReaper);
  if (!reaped.ok()) {
    r.program = reaped.error();
    return r;
  }
  r.program = reaped->program;
  r.reaper = reaped->reaper;
  r.reports = std::move(reaped->reports);
  return r;
}

// Waits for what `run` started: the program itself, or its reaper, which
// ends once the program has.
void wait_for(const Launched& run) {
  if (run.reaper > 0) {
    (void)ql::wait_child(run.reaper, false);
  } else if (run.program.ok()) {
    (void)ql::wait_child(*run.program, false);
  }
}

// In a mount namespace of its own: starts the program both ways into a
// fresh group; returns the failures, one per line.
std::string checks_in_namespace() {
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  const fs::path mount = quorvane::test_support::mount_cgroup2_or_exit();
  const std::string name = "qv-spawn-test-" + std::to_string(::getpid());
  const fs::path group = mount / name;
  if (::mkdir(group.c_str(), 0755) != 0) return "the test group could not be made\n";
  ql::UniqueFd procs(::open((group / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  expect(static_cast<bool>(procs), "the group's procs file could not be opened");
  const std::string want = "group=0::/" + name;

  for (const Spawner& s : kSpawners) {
    auto pty = ql::open_pty({24, 80, 0, 0});
    if (!pty.ok()) return "no terminal\n";
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    // It waits for a line, so its reaper is still there to be looked at.
    req.args = {"-c", std::string(kPrintOwnGroup) + "; read x"};
    req.pty_slave = pty->slave.get();
    req.cgroup_procs_fd = procs.get();
    // Without a reaper the program is the process that sweeps.
    group_at_load[0] = '\0';
    if (!s.below_reaper) req.sweep_descriptors = note_group_at_load;
    Launched run = spawn_with(s, req);
    pty->slave.reset();
    expect(run.program.ok(), std::string(s.what) + ": " + (run.program.ok() ? "" : run.program.error().message));
    if (!run.program.ok()) continue;
    if (!s.below_reaper) {
      const std::string at_load(group_at_load);
      expect(at_load.find("\n0::/" + name + "\n") != std::string::npos || at_load.starts_with("0::/" + name + "\n"),
             std::string(s.what) + ": before its program was loaded the child was in " + at_load);
    }
    // The whole line, its end included: the name may come in a read of its own.
    const std::string line = want + "\r\n";
    const std::string out = read_until(pty->master.get(), line);
    expect(out.find(line) != std::string::npos, std::string(s.what) + ": the program printed " + out);
    if (run.reaper > 0) {
      expect(group_line(run.reaper) != "0::/" + name, "the reaper joined the program's group");
    }
    (void)!::write(pty->master.get(), "\n", 1);
    wait_for(run);
  }

  procs.reset();
  if (::rmdir(group.c_str()) != 0) failures += std::string("the test group could not be removed: ") + std::strerror(errno) + "\n";
  quorvane::test_support::unmount_cgroup2(mount);
  return failures;
}

}  // namespace

TEST(SpawnIntoGroup, TheProgramIsInItsGroupFromItsFirstInstruction) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private cgroup2 mount";
  const std::optional<std::string> failures = quorvane::test_support::run_in_private_mounts(checks_in_namespace);
  if (!failures) GTEST_SKIP() << "no private cgroup2 mount possible here";
  EXPECT_EQ(*failures, "");
}

TEST(SpawnIntoGroup, AProgramThatCannotJoinItsGroupNeverRuns) {
  // A descriptor the child cannot write to stands for a group the kernel
  // refuses.
  ql::UniqueFd refused(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(refused);
  const fs::path marker = fs::temp_directory_path() / ("qv-spawn-ran-" + std::to_string(::getpid()));
  for (const Spawner& s : kSpawners) {
    SCOPED_TRACE(s.what);
    fs::remove(marker);
    auto pty = ql::open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pty.ok());
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", "echo ran > '" + marker.string() + "'"};
    req.pty_slave = pty->slave.get();
    req.cgroup_procs_fd = refused.get();
    Launched run = spawn_with(s, req);
    ASSERT_FALSE(run.program.ok());
    EXPECT_TRUE(ql::spawn_refused_entering_group(run.program.error()));
    EXPECT_EQ(run.program.error().message, "could not enter its control group: " + std::string(std::strerror(EBADF)));
    EXPECT_FALSE(fs::exists(marker)) << "the program ran";
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left";
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_FALSE(ql::spawn_refused_entering_group(ql::make_error("/bin/sh: No such file or directory")));
}
