// A program started below the tab reaper program of this build: it leads
// its own session on the terminal below the reaper, the reaper reports its
// start and its wait status, keeps nothing of the terminal, adopts and reaps
// what the program leaves, and ends once nothing is left below it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "lib/file_io.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "support/read_until.h"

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

// ---- a program asked to start in a folder: its stage enters it ----

namespace {

class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "qv-stage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using quorvane::test_support::read_until;

// The program prints its folder, then waits for a line.
constexpr const char* kReportSelf = "echo \"cwd=$(pwd -P)\"; read x";

// The descriptors `pid` holds once it waits (state S) holding only its
// terminal, or what it holds after ten seconds: while a program loads, its
// dynamic loader opens libraries of its own.
std::set<std::string> descriptors_when_waiting(pid_t pid) {
  auto numbers = [&] {
    std::set<std::string> out;
    for (const std::string& fd : descriptors(pid)) out.insert(fd.substr(0, fd.find("->")));
    return out;
  };
  const std::set<std::string> terminal = {"0", "1", "2"};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(stat_field(pid, 3) == "S" && numbers() == terminal) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return numbers();
}

}  // namespace

// The program starts in its folder, entered by its stage after the spawn
// has returned (by the descriptor handed over, or by the path where none
// was opened), the stage's word comes before the program's end, and the
// program holds only its terminal: neither the folder's descriptor nor the
// report pipe reaches it. Its process id is the one reported at the spawn.
TEST(SpawnBelowReaperInAFolder, TheStageEntersTheFolderSaysSoAndLeavesTheProgramOnlyItsTerminal) {
  Folder folder;
  const std::string real = fs::canonical(folder.path()).string();
  for (const bool by_descriptor : {true, false}) {
    SCOPED_TRACE(by_descriptor ? "by descriptor" : "by path");
    ql::UniqueFd dir(::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", kReportSelf};
    if (by_descriptor) {
      req.cwd = "/nonexistent/not-walked";
      req.cwd_fd = dir.get();
    } else {
      req.cwd = folder.path().string();
    }
    auto s = start(req);
    ASSERT_TRUE(s);
    const auto word = next_report(s->reaped.reports.get());
    ASSERT_TRUE(word);
    EXPECT_EQ(word->event, ql::ReaperEvent::folder);
    EXPECT_EQ(word->value, 0) << std::strerror(word->value);
    const std::string out = read_until(s->pty.master.get(), "cwd=" + real + "\r\n");
    EXPECT_NE(out.find("cwd=" + real + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(descriptors_when_waiting(s->reaped.program), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(s->reaped.program) + "/cwd"), real);
    EXPECT_EQ(ql::read_whole_file("/proc/" + std::to_string(s->reaped.program) + "/cmdline"),
              std::string("/bin/sh\0-c\0", 11) + kReportSelf + '\0');
    ASSERT_EQ(::write(s->pty.master.get(), "\n", 1), 1);
    const auto ended = next_report(s->reaped.reports.get());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->event, ql::ReaperEvent::exited);
    EXPECT_TRUE(ql::wait_child(s->reaped.reaper, false));
  }
  expect_no_child_left();
}

// A folder the stage cannot enter (a descriptor of something that is no
// folder, a path that names none): the word says why, and the program
// runs in the spawner's folder.
TEST(SpawnBelowReaperInAFolder, AFolderThatCannotBeEnteredIsSaidAndTheProgramRunsWhereTheSpawnerIs) {
  Folder folder;
  const fs::path file = folder.path() / "plain";
  std::ofstream(file) << "x";
  ql::UniqueFd not_a_folder(::open(file.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(not_a_folder);
  const std::string here = fs::current_path().string();
  struct Case {
    const char* what;
    int fd;
    std::string path;
    int why;
  } const cases[] = {
      {"a descriptor of a file", not_a_folder.get(), "", ENOTDIR},
      {"a path naming nothing", -1, (folder.path() / "gone").string(), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ql::SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", kReportSelf};
    req.cwd_fd = c.fd;
    if (!c.path.empty()) req.cwd = c.path;
    auto s = start(req);
    ASSERT_TRUE(s);
    const auto word = next_report(s->reaped.reports.get());
    ASSERT_TRUE(word);
    EXPECT_EQ(word->event, ql::ReaperEvent::folder);
    EXPECT_EQ(word->value, c.why) << std::strerror(word->value);
    const std::string out = read_until(s->pty.master.get(), "cwd=" + here + "\r\n");
    EXPECT_NE(out.find("cwd=" + here + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(descriptors_when_waiting(s->reaped.program), (std::set<std::string>{"0", "1", "2"}));
    ASSERT_EQ(::write(s->pty.master.get(), "\n", 1), 1);
    EXPECT_TRUE(next_report(s->reaped.reports.get()));
    EXPECT_TRUE(ql::wait_child(s->reaped.reaper, false));
  }
  expect_no_child_left();
}

// What keeps a program from being loaded is still an error of the spawn
// where it can be told beforehand; what only its load can tell comes on the
// reports (not_started, then its end with status 127).
TEST(SpawnBelowReaperInAFolder, AProgramThatCannotBeLoadedIsAnErrorOrSaidOnTheReports) {
  Folder folder;
  ql::UniqueFd dir(::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto pty = ql::open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pty.ok());
  ql::SpawnRequest req;
  req.pty_slave = pty->slave.get();
  req.cwd_fd = dir.get();
  const fs::path not_executable = folder.path() / "plain";
  std::ofstream(not_executable) << "x";
  struct Refused {
    std::string program;
    std::string message;
  } const refused[] = {
      {"/nonexistent/qv-program", "/nonexistent/qv-program: No such file or directory"},
      {folder.path().string(), folder.path().string() + ": Permission denied"},
      {not_executable.string(), not_executable.string() + ": Permission denied"},
  };
  for (const Refused& r : refused) {
    req.program = r.program;
    auto spawned = ql::spawn_below_reaper(req, kReaper);
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().message, r.message);
    expect_no_child_left();
  }
  req.program = "/bin/sh";
  req.env = {{"QV_HUGE", std::string(256 * 1024, 'x')}};
  auto too_large = ql::spawn_below_reaper(req, kReaper);
  ASSERT_FALSE(too_large.ok());
  EXPECT_TRUE(ql::spawn_refused_as_too_large(too_large.error())) << too_large.error().message;
  expect_no_child_left();

  // Executable, but no program the kernel can load.
  const fs::path garbage = folder.path() / "garbage";
  std::ofstream(garbage) << "\x7f" << "ELF-not-really";
  ::chmod(garbage.c_str(), 0755);
  req.program = garbage.string();
  req.env.clear();
  auto started = ql::spawn_below_reaper(req, kReaper);
  pty->slave.reset();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const auto entered = next_report(started->reports.get());
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->event, ql::ReaperEvent::folder);
  const auto not_started = next_report(started->reports.get());
  ASSERT_TRUE(not_started);
  EXPECT_EQ(not_started->event, ql::ReaperEvent::not_started);
  EXPECT_EQ(not_started->value, ENOEXEC) << std::strerror(not_started->value);
  const auto ended = next_report(started->reports.get());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->event, ql::ReaperEvent::exited);
  EXPECT_TRUE(WIFEXITED(ended->value) && WEXITSTATUS(ended->value) == 127) << ended->value;
  EXPECT_TRUE(ql::wait_child(started->reaper, false));
  expect_no_child_left();
}

// The stage hands the program every signal at its default, unblocked,
// whatever the spawner had: it ignores SIGPIPE only while it writes its word.
TEST(SpawnBelowReaperInAFolder, TheProgramStartsWithDefaultSignals) {
  Folder folder;
  struct sigaction ign{}, old_ign{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_ign), 0);
  ql::SpawnRequest req;
  req.program = "/bin/cat";
  req.args = {"/proc/self/status"};
  req.cwd = folder.path().string();
  auto s = start(req);
  ::sigaction(SIGUSR1, &old_ign, nullptr);
  ASSERT_TRUE(s);
  std::string text = read_until(s->pty.master.get(), "SigCgt");
  text += read_until(s->pty.master.get(), "\n");
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  auto line = [&](const std::string& name) {
    const std::size_t at = text.find("\n" + name + ":\t");
    if (at == std::string::npos) return std::string("missing");
    const std::size_t from = at + name.size() + 3;
    return text.substr(from, text.find('\n', from) - from);
  };
  EXPECT_EQ(line("SigBlk"), "0000000000000000 ") << text;
  EXPECT_EQ(line("SigIgn"), "0000000000000000 ") << text;
  EXPECT_TRUE(ql::wait_child(s->reaped.reaper, false));
}
