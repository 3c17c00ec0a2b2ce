/*
 * Tests the process library: program lookup in a PATH text, environment-name checks, spawn_process
 * and pseudo-terminal window sizes. Most spawn tests go through run_on_pty, which opens a pty
 * pair, gives its slave to the request, drops the parent's copy of the slave once the spawn is
 * made, then reads the master to its end and waits for the child. Tests that change the working
 * directory, environment variables or signal settings put them back before they end.
 */
#include "lib/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/log.h"
#include "support/read_until.h"

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

// A fresh directory made by mkdtemp; on destruction it is removed with all it holds, and errors
// from that removal are ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a shell script that exits 0 and marks it 0755, giving program lookup an executable file
// to find.
void make_executable(const fs::path& p) {
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  ::chmod(p.c_str(), 0755);
}

struct Ran {
  std::string output;
  // Stays -1 when no wait status was obtained: the pty or the spawn failed, or wait_child gave
  // nothing.
  int status = -1;
};

Ran run_on_pty(ql::SpawnRequest req, ql::WinSize size = {}) {
  auto pty = ql::open_pty(size);
  EXPECT_TRUE(pty.ok());
  if (!pty.ok()) return {};
  req.pty_slave = pty->slave.get();
  auto pid = ql::spawn_process(req);
  EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error().message);
  // The master sees end of input only once every slave descriptor is closed, so keeping this copy
  // would keep the read below from ending.
  pty->slave.reset();  // only the child holds the terminal now
  if (!pid.ok()) return {};
  Ran r;
  r.output = quorvane::test_support::read_to_end(pty->master.get());
  r.status = ql::wait_child(*pid, false).value_or(-1);
  return r;
}

TEST(ResolveProgram, OnlyAbsoluteEntries) {
  TempDir t;
  fs::create_directories(t.path() / "bin");
  make_executable(t.path() / "bin" / "qv-tool");
  const std::string abs_dir = (t.path() / "bin").string();
  struct Case {
    const char* what;
    std::string path_text;
    bool found;
  };
  // The working directory holds bin/qv-tool, so "bin", "." or an empty entry would find it if
  // taken as relative to it; only the absolute entry may, and the expected result is that entry
  // joined with the name.
  const Case cases[] = {
      {"absolute entry", "/nonexistent:" + abs_dir, true},
      {"empty entries skipped", "::" + abs_dir + ":", true},
      {"relative entry skipped", "bin", false},
      {"dot entry skipped", ".", false},
      {"empty path text", "", false},
  };
  const fs::path old_cwd = fs::current_path();
  fs::current_path(t.path());  // relative entries would find the tool from here
  // The loop uses only EXPECT checks, so it never leaves early and the old working directory is
  // always restored below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ql::resolve_program_in("qv-tool", c.path_text);
    EXPECT_EQ(got.has_value(), c.found);
    if (c.found && got) {
      EXPECT_EQ(*got, abs_dir + "/qv-tool");
    }
  }
  fs::current_path(old_cwd);
  // A name holding a slash is taken as it stands whatever the path text, and found only if it
  // exists; an empty name is found nowhere.
  EXPECT_EQ(ql::resolve_program_in("/bin/sh", "").value_or(""), "/bin/sh");
  EXPECT_FALSE(ql::resolve_program_in("/nonexistent/sh", "/bin").has_value());
  EXPECT_FALSE(ql::resolve_program_in("", "/bin").has_value());
  EXPECT_TRUE(ql::resolve_program_in("sh", "/bin:/usr/bin").has_value());
}

TEST(EnvName, Validity) {
  EXPECT_TRUE(ql::valid_env_name("PATH"));
  EXPECT_FALSE(ql::valid_env_name(""));
  EXPECT_FALSE(ql::valid_env_name("A=B"));
  // Built with an explicit length of 3 so the NUL stays inside the name.
  EXPECT_FALSE(ql::valid_env_name(std::string("A\0B", 3)));
}

TEST(SpawnProcess, ShellOnPtyWithClearedEnvironment) {
  TempDir t;
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "pwd; stty size; env | sort; exit 3"};
  req.cwd = t.path().string();
  req.clear_env = true;
  // Only FOO and PATH are well formed; an empty name, a name with '=' or NUL, and a value with NUL
  // are all expected to be left out of the child's environment.
  req.env = {{"FOO", "bar baz"},
             {"PATH", "/usr/bin:/bin"},
             {"", "empty-name"},
             {"A=B", "eq-name"},
             {std::string("N\0UL", 4), "nul-name"},
             {"NULVAL", std::string("x\0y", 3)}};
  Ran r = run_on_pty(req, ql::WinSize{40, 120, 1080, 720});
  // With the environment cleared, pwd prints the resolved directory, so it is compared with the
  // canonical path rather than the temporary one.
  const std::string canonical = fs::canonical(t.path()).string();
  // Lines end in "\r\n" because the terminal turns each newline the program writes into a carriage
  // return and newline.
  EXPECT_NE(r.output.find(canonical + "\r\n"), std::string::npos) << r.output;
  // stty size prints rows then columns, the first two values given to the pty.
  EXPECT_NE(r.output.find("40 120\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("FOO=bar baz\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("empty-name"), std::string::npos);
  EXPECT_EQ(r.output.find("eq-name"), std::string::npos);
  EXPECT_EQ(r.output.find("nul-name"), std::string::npos);
  EXPECT_EQ(r.output.find("NULVAL"), std::string::npos);
  // With clear_env set, variables of the test process such as HOME must not reach the child.
  EXPECT_EQ(r.output.find("HOME="), std::string::npos) << "daemon variables must not pass";
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
}

TEST(SpawnProcess, InheritedEnvironmentWithOverrides) {
  ::setenv("QV_SPAWN_INHERITED", "from-daemon", 1);
  ::setenv("QV_SPAWN_REPLACED", "old", 1);
  ql::SpawnRequest req;
  req.program = "sh";  // looked up on PATH
  req.args = {"-c", "echo I=$QV_SPAWN_INHERITED R=$QV_SPAWN_REPLACED; test -t 0 && echo tty"};
  req.env = {{"QV_SPAWN_REPLACED", "new"}};
  Ran r = run_on_pty(req);
  // The inherited variable passes unchanged while the one named in req.env takes the new value.
  EXPECT_NE(r.output.find("I=from-daemon R=new\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("tty"), std::string::npos) << r.output;
  ::unsetenv("QV_SPAWN_INHERITED");
  ::unsetenv("QV_SPAWN_REPLACED");
}

TEST(SpawnProcess, MissingWorkingDirectoryIsIgnored) {
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "pwd"};
  req.cwd = "/nonexistent/qv-dir";
  Ran r = run_on_pty(req);
  // A working directory that does not exist leaves the child in the caller's directory.
  EXPECT_NE(r.output.find(fs::current_path().string() + "\r\n"), std::string::npos) << r.output;
}

TEST(SpawnProcess, AFolderGivenOpenIsEnteredByItsDescriptor) {
  TempDir given, named;
  ql::UniqueFd dir(::open(given.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "pwd"};
  req.cwd = named.path().string();  // not walked again
  req.cwd_fd = dir.get();
  Ran r = run_on_pty(req);
  EXPECT_NE(r.output.find(given.path().string() + "\r\n"), std::string::npos) << r.output;
}

TEST(SpawnProcess, ArgvZeroAndControllingTerminal) {
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.argv0 = "my name";
  // /dev/tty opens only for a process with a controlling terminal.
  req.args = {"-c", "echo \"$0\"; echo ctl >/dev/tty"};
  Ran r = run_on_pty(req);
  EXPECT_NE(r.output.find("my name\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ctl\r\n"), std::string::npos) << r.output;
}

TEST(SpawnProcess, FailedExecLeavesNoChild) {
  ql::SpawnRequest req;
  req.program = "/nonexistent/qv-program";
  auto pid = ql::spawn_process(req);
  ASSERT_FALSE(pid.ok());
  // The error message names the program; waitpid with WNOHANG then failing with ECHILD shows no
  // child was left behind, not even an unreaped one.
  EXPECT_NE(pid.error().message.find("qv-program"), std::string::npos);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  req.program = "qv-no-such-program-anywhere";
  EXPECT_FALSE(ql::spawn_process(req).ok());
}

TEST(SpawnProcess, InheritedDescriptorsAreClosedForTheProgram) {
  // A descriptor opened without close-on-exec, as a library might.
  const int fd = ::open("/dev/null", O_RDONLY);
  // At least 3, so it is not a standard stream, which the program receives anyway.
  ASSERT_GE(fd, 3);
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  // The shell exits 1 if the descriptor is still open in it.
  req.args = {"-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0"};
  auto pid = ql::spawn_process(req);
  ::close(fd);
  ASSERT_TRUE(pid.ok());
  const auto status = ql::wait_child(*pid, false);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(SpawnProcess, FailedSweepStartsTheProgramAndIsLoggedOnce) {
  ql::install_daemon_logger();
  ql::SpawnRequest req;
  req.program = "/bin/true";
  // The seam fails every time with EPERM, and the program must still start.
  req.sweep_descriptors = [] { return EPERM; };
  // Two spawns, so that the single matching WARN entry below shows the failure is logged once, not
  // once per spawn.
  for (int i = 0; i < 2; ++i) {
    auto pid = ql::spawn_process(req);
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    const auto status = ql::wait_child(*pid, false);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  const std::string expected =
      "spawn: could not mark inherited descriptors close-on-exec in the child: " + std::string(std::strerror(EPERM));
  int seen = 0;
  for (const auto& e : ql::log_ring_tail(500)) {
    if (e.msg == expected && e.level == "WARN") ++seen;
  }
  EXPECT_EQ(seen, 1);
}

TEST(SpawnProcess, WithoutTerminalStreamsAreDevNull) {
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  // Exits 1 if its input is a terminal; read meets end of input on /dev/null at once, so the shell
  // never waits.
  req.args = {"-c", "test -t 0 && exit 1; read x; exit 0"};
  auto pid = ql::spawn_process(req);
  ASSERT_TRUE(pid.ok());
  auto status = ql::wait_child(*pid, false);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
}

// Written by the sweep seam, which runs in the child before the program
// is loaded.
volatile int g_written_by_child = 0;

TEST(SpawnProcess, ChildRunsInTheCallersMemoryUntilTheProgramIsLoaded) {
  // A copied address space (fork) would keep the child's write to itself.
  g_written_by_child = 0;
  ql::SpawnRequest req;
  req.program = "/bin/true";
  // The value is checked right after the spawn returns, so this write is seen only if the child
  // ran in the caller's memory.
  req.sweep_descriptors = [] {
    g_written_by_child = 42;
    return 0;
  };
  auto pid = ql::spawn_process(req);
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_EQ(g_written_by_child, 42);
  const auto status = ql::wait_child(*pid, false);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Returns the text after "Name:\t" up to the end of that line, or "missing"; the +3 skips the
// leading newline, the colon and the tab. For "\nSigBlk:\t00ff\n" with name "SigBlk", from points
// at "00ff".
std::string status_line(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + ":\t");
  if (at == std::string::npos) return "missing";
  const std::size_t from = at + name.size() + 3;
  return text.substr(from, text.find('\n', from) - from);
}

TEST(SpawnProcess, ProgramStartsWithDefaultSignalsWhateverTheCallerHas) {
  // The caller ignores one signal, handles another and blocks a third; the
  // program sees none of that, and the caller keeps its own.
  struct sigaction ign{}, handled{}, old_ign{}, old_handled{};
  ign.sa_handler = SIG_IGN;
  handled.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_ign), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &handled, &old_handled), 0);
  sigset_t term, old_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);

  auto pty = ql::open_pty({});
  ASSERT_TRUE(pty.ok());
  ql::SpawnRequest req;
  req.program = "/bin/cat";
  req.args = {"/proc/self/status"};
  req.pty_slave = pty->slave.get();
  auto pid = ql::spawn_process(req);
  pty->slave.reset();
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  std::string text = quorvane::test_support::read_to_end(pty->master.get());
  // Carriage returns become spaces, so each value ends in " " instead of "\r", which is why the
  // expected masks end with a space.
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  (void)ql::wait_child(*pid, false);

  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  // The spawn must leave the caller's own mask as it was, with SIGTERM still blocked.
  EXPECT_TRUE(::sigismember(&now, SIGTERM)) << "the caller's mask is its own again";
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_ign, nullptr);
  ::sigaction(SIGUSR2, &old_handled, nullptr);

  // All three masks zero: nothing blocked, ignored or caught in the program, although the caller
  // had one of each.
  EXPECT_EQ(status_line(text, "SigBlk"), "0000000000000000 ") << text;
  EXPECT_EQ(status_line(text, "SigIgn"), "0000000000000000 ") << text;
  EXPECT_EQ(status_line(text, "SigCgt"), "0000000000000000 ") << text;
}

TEST(Pty, WindowSizeRoundTrip) {
  auto pty = ql::open_pty(ql::WinSize{50, 200, 1800, 900});
  ASSERT_TRUE(pty.ok());
  auto ws = ql::get_winsize(pty->master.get());
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(*ws, (ql::WinSize{50, 200, 1800, 900}));
  ASSERT_TRUE(ql::set_winsize(pty->master.get(), ql::WinSize{24, 80, 720, 432}).ok());
  // The size set on the master is read back through the slave, since both ends share one window
  // size.
  EXPECT_EQ(ql::get_winsize(pty->slave.get()).value().cols, 80);
  // Both ends are close-on-exec, so neither passes to a program unless the spawn hands it over as
  // the terminal.
  EXPECT_TRUE(::fcntl(pty->master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pty->slave.get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
