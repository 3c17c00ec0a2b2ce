#include "lib/descriptor_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "lib/run_program.h"

namespace ql = quorvane::lib;

namespace {

// Puts the soft limit at `soft` for the test and back afterwards. Each test
// runs in a process of its own, so the raise a test makes stays there.
class SoftLimit {
 public:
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
  if (low.hard() <= 200) GTEST_SKIP() << "hard descriptor limit " << low.hard() << " leaves nothing to raise";
  auto raised = ql::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->original_soft, 200u);
  EXPECT_EQ(raised->soft, low.hard());
  EXPECT_EQ(raised->hard, low.hard());
  EXPECT_EQ(ql::descriptor_limit(), low.hard());
  // Only the soft limit goes back; the child may raise it again itself.
  EXPECT_EQ(child_limits(), "200\n" + std::to_string(low.hard()) + "\n");
  EXPECT_EQ(ql::descriptor_limit(), low.hard());
}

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
