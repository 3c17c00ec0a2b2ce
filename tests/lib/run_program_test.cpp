#include "lib/run_program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace ql = quorvane::lib;

namespace {

ql::RunRequest sh(std::string script) {
  ql::RunRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  return r;
}

TEST(RunProgram, CapturesOutputErrorAndExitCode) {
  auto r = ql::run_program(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  ASSERT_TRUE(r->exit_code);
  EXPECT_EQ(*r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(ql::describe_run_end(*r), "exit status 3");
}

TEST(RunProgram, FeedsLargeInputWhileReadingLargeOutput) {
  // More than a pipe buffer each way: a run that wrote all input before
  // reading would deadlock here.
  auto req = sh("cat");
  req.stdin_bytes = std::string(1 << 20, 'x');
  auto r = ql::run_program(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), std::size_t{1} << 20);
  EXPECT_TRUE(r->success());
}

TEST(RunProgram, ArgumentsAreNeverShellText) {
  ql::RunRequest req;
  req.program = "printf";  // looked up on PATH
  req.args = {"%s|", "a b", "$(echo no)", ";"};
  auto r = ql::run_program(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "a b|$(echo no)|;|");
}

TEST(RunProgram, DiscardedStreamsAndProgramThatIgnoresInput) {
  auto req = sh("echo hidden; exit 0");
  req.capture_stdout = false;
  req.stdin_bytes = std::string(1 << 20, 'y');  // never read: no EPIPE death of ours
  auto r = ql::run_program(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->success());
}

TEST(RunProgram, SignalAndTimeoutAndMissingProgram) {
  auto killed = ql::run_program(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
  EXPECT_EQ(killed->signal, 9);

  auto slow = sh("exec sleep 30");
  slow.timeout = std::chrono::milliseconds(200);
  auto t = ql::run_program(slow);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("timed out"), std::string::npos);

  ql::RunRequest missing;
  missing.program = "/nonexistent/qv-no-such-program";
  EXPECT_FALSE(ql::run_program(missing));
}

TEST(RunProgram, ExitCodesAndSignalsAreReportedAsTheyEnded) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 1", 1, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, 15},
      {"kill -INT $$", std::nullopt, 2},  // not left ignored by the caller
      {"kill -PIPE $$", std::nullopt, 13},
  };
  // Ignored here, as in the daemon: the program still gets the defaults.
  struct sigaction ign{}, old_int{}, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = ql::run_program(sh(c.script));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(RunProgram, StandardInputIsClosedWhenNotFed) {
  // No input at all (/dev/null) and empty input (a pipe closed at once):
  // either way a reader sees the end and does not wait.
  for (const bool empty_input : {false, true}) {
    SCOPED_TRACE(empty_input ? "empty input" : "no input");
    auto req = sh("cat; echo done");
    if (empty_input) req.stdin_bytes = std::string();
    req.timeout = std::chrono::seconds(20);
    auto r = ql::run_program(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "done\n");
    EXPECT_TRUE(r->success());
  }
}

// Whether the process still runs (gone, or a zombie waiting for its
// parent, counts as ended); waits up to 5 s for it to end.
bool still_running(int pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.compare(close + 2, 1, "Z") == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(RunProgram, TimeoutEndsTheWholeGroup) {
  // A helper the program started keeps running after the program; the
  // timeout must end it too.
  char tmpl[] = "/tmp/qv-run-group-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto req = sh(std::string("sleep 30 & echo $! > ") + tmpl + "; exec sleep 30");
  req.own_process_group = true;
  req.timeout = std::chrono::milliseconds(500);
  auto r = ql::run_program(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "/bin/sh: timed out after 500 ms");
  std::ifstream f(tmpl);
  int helper = 0;
  f >> helper;
  ::unlink(tmpl);
  ASSERT_GT(helper, 1);
  EXPECT_FALSE(still_running(helper));
  if (still_running(helper)) ::kill(helper, SIGKILL);
}

TEST(RunProgram, EnvironmentIsCleared) {
  auto req = sh("printf '%s' \"${QV_RUN_A-unset}:${HOME-unset}\"");
  req.clear_env = true;
  req.env = {{"QV_RUN_A", "1"}};
  auto r = ql::run_program(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1:unset");
}

}  // namespace
