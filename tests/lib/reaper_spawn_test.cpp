// A program started below the tab reaper program of this build: it leads
// its own session on the terminal below the reaper, the reaper reports its
// start and its wait status, keeps nothing of the terminal, adopts and reaps
// what the program leaves, and ends once nothing is left below it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lib/file_io.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The reaper program of this build, its command line naming a daemon.
const ql::ReaperCommand kReaper{QV_REAPER_PATH, ql::kReaperProgramName, {"dtest1"}};

// Field `n` (the kernel's numbering, from 1) of a process's stat line.
std::string stat_field(pid_t pid, int n) {
  const auto stat = ql::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  std::string rest = stat->substr(stat->rfind(')') + 2);
  for (int i = 3; i < n; ++i) rest = rest.substr(rest.find(' ') + 1);
  return rest.substr(0, rest.find(' '));
}

std::set<std::string> descriptors(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    out.insert(e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

std::optional<ql::ReaperReport> next_report(int fd, std::chrono::milliseconds limit = 10s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  ql::ReaperReport r{};
  if (::read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return std::nullopt;
  return r;
}

bool running(const ql::UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

struct Started {
  ql::PtyPair pty;
  ql::ReapedProgram reaped;
};

std::optional<Started> start(ql::SpawnRequest req) {
  auto pty = ql::open_pty({24, 80, 0, 0});
  if (!pty.ok()) return std::nullopt;
  req.pty_slave = pty->slave.get();
  auto reaped = ql::spawn_below_reaper(req, kReaper);
  EXPECT_TRUE(reaped.ok()) << (reaped.ok() ? "" : reaped.error().message);
  if (!reaped.ok()) return std::nullopt;
  pty->slave.reset();
  return Started{std::move(*pty), std::move(*reaped)};
}

void expect_no_child_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

TEST(SpawnBelowReaper, TheProgramLeadsItsSessionOnTheTerminalAndItsStatusIsReported) {
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.argv0 = "my name";
  req.env = {{"QV_REAPED", "yes"}};
  // /dev/tty opens only for a process with a controlling terminal.
  req.args = {"-c", "echo \"$0 $QV_REAPED\"; echo ctl >/dev/tty; read x; exit 7"};
  auto s = start(req);
  ASSERT_TRUE(s);
  const pid_t program = s->reaped.program;
  const pid_t reaper = s->reaped.reaper;
  EXPECT_EQ(stat_field(program, 4), std::to_string(reaper)) << "the program is the reaper's child";
  EXPECT_EQ(stat_field(program, 6), std::to_string(program)) << "it leads its own session";
  EXPECT_NE(stat_field(program, 7), "0") << "with the terminal as its controlling terminal";
  EXPECT_EQ(stat_field(reaper, 6), std::to_string(reaper)) << "the reaper is in a session of its own";
  // Its command line: its name, the program's process id, the words after it.
  // The kernel shows none while the reaper is still between its fork and its
  // own program, so it is read once it is there.
  const std::string want_cmdline =
      std::string(ql::kReaperProgramName) + '\0' + std::to_string(program) + '\0' + "dtest1" + '\0';
  auto cmdline = [&] { return ql::read_whole_file("/proc/" + std::to_string(reaper) + "/cmdline"); };
  const auto shown_by = std::chrono::steady_clock::now() + 10s;
  while (cmdline() != want_cmdline && std::chrono::steady_clock::now() < shown_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cmdline(), want_cmdline);
  EXPECT_EQ(stat_field(reaper, 7), "0") << "without a terminal";
  // Once it runs, the reaper lets the terminal go.
  auto terminal_let_go = [&] {
    for (const std::string& fd : descriptors(reaper)) {
      if (!fd.ends_with("->/dev/null") && !fd.starts_with("3->pipe:")) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!terminal_let_go() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(terminal_let_go());
  const auto environ_text = ql::read_whole_file("/proc/" + std::to_string(reaper) + "/environ");
  ASSERT_TRUE(environ_text);
  EXPECT_NE(environ_text->find(std::string("QV_REAPED=yes\0", 14)), std::string::npos) << "it carries the program's";

  ASSERT_EQ(::write(s->pty.master.get(), "\n", 1), 1);
  const auto ended = next_report(s->reaped.reports.get());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->event, ql::ReaperEvent::exited);
  EXPECT_TRUE(WIFEXITED(ended->value) && WEXITSTATUS(ended->value) == 7) << ended->value;
  const auto reaper_status = ql::wait_child(reaper, false);
  ASSERT_TRUE(reaper_status);
  EXPECT_TRUE(WIFEXITED(*reaper_status) && WEXITSTATUS(*reaper_status) == 0);
  EXPECT_FALSE(next_report(s->reaped.reports.get(), 0ms)) << "its reports end with it";
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(s->pty.master.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(out.find("my name yes\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ctl\r\n"), std::string::npos) << out;
  expect_no_child_left();
}

TEST(SpawnBelowReaper, OnlyTheTerminalReachesTheProgram) {
  ql::SpawnRequest req;
  req.program = "/bin/sleep";
  req.args = {"30"};
  auto s = start(req);
  ASSERT_TRUE(s);
  // What the spawner had open, close-on-exec, goes as the program is
  // loaded, a moment after the spawn returns; never the report pipe. Looked
  // at once the program sleeps: while it loads, its dynamic loader opens
  // libraries of its own.
  auto numbers = [&] {
    std::set<std::string> out;
    for (const std::string& fd : descriptors(s->reaped.program)) out.insert(fd.substr(0, fd.find("->")));
    return out;
  };
  const std::set<std::string> terminal = {"0", "1", "2"};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(stat_field(s->reaped.program, 3) == "S" && numbers() == terminal) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(numbers(), terminal) << "never the reaper's report pipe";
  ASSERT_EQ(::kill(s->reaped.program, SIGKILL), 0);
  const auto ended = next_report(s->reaped.reports.get());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(ended->value) && WTERMSIG(ended->value) == SIGKILL);
  EXPECT_TRUE(ql::wait_child(s->reaped.reaper, false));
}

TEST(SpawnBelowReaper, AnOrphanStaysBelowTheReaperUntilItEndsAndIsReaped) {
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  // Leaves a program behind a double fork, deaf to the terminal's hang-up.
  req.args = {"-c", "trap '' HUP; (sleep 1 &); exit 3"};
  auto s = start(req);
  ASSERT_TRUE(s);
  const auto ended = next_report(s->reaped.reports.get());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->event, ql::ReaperEvent::exited);
  EXPECT_TRUE(WIFEXITED(ended->value) && WEXITSTATUS(ended->value) == 3);
  const std::string reaper = std::to_string(s->reaped.reaper);
  const auto children = ql::read_whole_file("/proc/" + reaper + "/task/" + reaper + "/children");
  ASSERT_TRUE(children);
  EXPECT_FALSE(children->empty()) << "the orphan was adopted by the reaper";
  EXPECT_TRUE(running(s->reaped.reaper_fd)) << "the reaper stays while something lives below it";
  const auto reaper_status = ql::wait_child(s->reaped.reaper, false);
  ASSERT_TRUE(reaper_status);
  EXPECT_TRUE(WIFEXITED(*reaper_status) && WEXITSTATUS(*reaper_status) == 0);
  expect_no_child_left();
}

TEST(SpawnBelowReaper, AProgramThatCannotStartIsAnErrorAndLeavesNothing) {
  auto pty = ql::open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pty.ok());
  ql::SpawnRequest req;
  req.pty_slave = pty->slave.get();
  req.program = "/nonexistent/qv-program";
  auto r = ql::spawn_below_reaper(req, kReaper);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "/nonexistent/qv-program: No such file or directory");
  expect_no_child_left();

  req.program = "/bin/sh";
  r = ql::spawn_below_reaper(req, {"/nonexistent/qv-reaper", ql::kReaperProgramName, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "/nonexistent/qv-reaper: No such file or directory");
  expect_no_child_left();

  // The refusal of an environment too large to pass is told as such, so
  // that the tab starts again without its user variables.
  req.env = {{"QV_HUGE", std::string(256 * 1024, 'x')}};
  r = ql::spawn_below_reaper(req, kReaper);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(ql::spawn_refused_as_too_large(r.error())) << r.error().message;
  expect_no_child_left();
}
