/*
 * Tests that raise_descriptor_limit lifts the soft open-file limit to the hard one and reports the
 * original soft limit. Programs it starts, directly or below a reaper, run with that original soft
 * limit again while the hard limit stays. SoftLimit sets a low soft limit for the length of a test
 * and restores both limits afterwards.
 */
#include "lib/descriptor_limit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "lib/run_program.h"

namespace ql = quorvane::lib;

namespace {

// Puts the soft limit at `soft` for the test and back afterwards. Each test
// runs in a process of its own, so the raise a test makes stays there.
class SoftLimit {
 public:
  // Sets only the soft limit. ok_ records whether setrlimit accepted it. The getrlimit result is
  // not checked.
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The child shell prints its soft and hard limits on two lines. A failed start returns the error
// text, so the comparison shows it.
std::string child_limits() {
  ql::RunRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", "ulimit -Sn; ulimit -Hn"};
  auto run = ql::run_program(r);
  if (!run) return "error: " + run.error().message;
  return run->out;
}

TEST(DescriptorLimit, RaisedToTheHardLimitWhileChildrenGetTheOriginalBack) {
  SoftLimit low(200);
  ASSERT_TRUE(low.ok());
  // With a hard limit of 200 or less there is nothing to raise.
  if (low.hard() <= 200) GTEST_SKIP() << "hard descriptor limit " << low.hard() << " leaves nothing to raise";
  auto raised = ql::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->original_soft, 200u);
  EXPECT_EQ(raised->soft, low.hard());
  EXPECT_EQ(raised->hard, low.hard());
  EXPECT_EQ(ql::descriptor_limit(), low.hard());
  // Only the soft limit goes back; the child may raise it again itself.
  EXPECT_EQ(child_limits(), "200\n" + std::to_string(low.hard()) + "\n");
  // Starting the child leaves this process's raised limit in place.
  EXPECT_EQ(ql::descriptor_limit(), low.hard());
}

// A tab's program, started below its reaper as its stage that enters the
// tab's folder, gets the original limit back too.
TEST(DescriptorLimit, AProgramStartedInAFolderBelowItsReaperGetsTheOriginalBack) {
  SoftLimit low(200);
  ASSERT_TRUE(low.ok());
  if (low.hard() <= 200) GTEST_SKIP() << "hard descriptor limit " << low.hard() << " leaves nothing to raise";
  ASSERT_TRUE(ql::raise_descriptor_limit());
  auto pty = ql::open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pty.ok());
  ql::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "echo \"limit=$(ulimit -Sn)=$(pwd -P)\""};
  req.cwd = "/";
  req.pty_slave = pty->slave.get();
  auto started = ql::spawn_below_reaper(req, {QV_REAPER_PATH, ql::kReaperProgramName, {}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Closing this process's copy of the slave lets read report an end once the child side closes.
  pty->slave.reset();
  std::string out;
  char buf[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The terminal turns \n into \r\n. Polling every 100 ms, the loop stops once the line ends in
  // the folder "/" or after 10 seconds.
  while (out.find("=/\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty->master.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find("limit=200=/\r\n"), std::string::npos) << out;
  // Waits for the reaper to end and checks the result.
  EXPECT_TRUE(ql::wait_child(started->reaper, false));
}

// The soft limit already equals the hard one, so the raise reports the same value as both original
// and soft, and children see the same limits.
TEST(DescriptorLimit, AlreadyAtTheHardLimitNothingChanges) {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  SoftLimit same(now.rlim_max);
  ASSERT_TRUE(same.ok());
  auto raised = ql::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->original_soft, now.rlim_max);
  EXPECT_EQ(raised->soft, now.rlim_max);
  EXPECT_EQ(child_limits(), std::to_string(now.rlim_max) + "\n" + std::to_string(now.rlim_max) + "\n");
}

}  // namespace
