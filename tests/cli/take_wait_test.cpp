/*
 * Tests the wait and take commands of the fleet work board. evaluate_wait turns a list of task
 * outcomes into a wait result, which wait_exit_code maps to an exit code. claim_request posts a
 * lease to a fake daemon's /claims route and classifies the reply status, and work::take calls it
 * for open tasks on the blackboard. TakeRun points the blackboard at a temporary file and sets
 * QUORVANE_AGENT to alice, so announce writes tasks there, and a granted claim appends an award
 * for alice. Runs go through capture, which returns the exit code with the stdout and stderr text.
 */
#include <gtest/gtest.h>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/await_task.h"
#include "cli/client_handlers.h"
#include "cli/work_take.h"
#include "fake_daemon.h"
#include "fleet/board.h"

namespace quorvane::cli {
namespace {

using testing::capture;
using testing::ScopedEnv;

// A present ok sets an outcome with that success flag; an absent one leaves the task open.
fleet::Task task(std::string id, std::optional<bool> ok) {
  fleet::Task t;
  t.id = std::move(id);
  if (ok) t.outcome = fleet::TaskOutcome{*ok, ""};
  return t;
}

TEST(EvaluateWait, Precedence) {
  using K = await_task::WaitOutcome::Kind;
  const std::vector<fleet::Task> tasks = {task("ok", true), task("bad", false), task("open", std::nullopt),
                                          task("ok2", true)};
  struct Case {
    std::vector<std::string> ids;
    bool any;
    K kind;
    std::vector<std::string> listed;
  };
  // In these cases unknown ids win and are all listed; with any, a failed task outranks a finished
  // one and the first finished task suffices; without any, one open task keeps the result running;
  // a duplicated id is listed twice.
  const std::vector<Case> cases = {
      {{"ok", "ok2"}, false, K::kDone, {"ok", "ok2"}},
      {{"ok", "open"}, false, K::kRunning, {}},
      {{"ok", "open"}, true, K::kDone, {"ok"}},
      {{"ok", "bad"}, true, K::kFailed, {"bad"}},
      {{"bad", "x", "open", "y"}, false, K::kUnknown, {"x", "y"}},
      {{"ok", "ok"}, false, K::kDone, {"ok", "ok"}},
      {{"open"}, true, K::kRunning, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    const auto o = await_task::evaluate_wait(tasks, c.ids, c.any);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.ids, c.listed);
  }
  EXPECT_EQ(await_task::wait_exit_code(K::kDone), 0);
  EXPECT_EQ(await_task::wait_exit_code(K::kFailed), 1);
  // A still-running wait maps to 3, leaving 2 to usage errors.
  EXPECT_EQ(await_task::wait_exit_code(K::kRunning), 3);
  EXPECT_EQ(await_task::wait_exit_code(K::kUnknown), 4);
}

TEST(ClaimRequest, StatusDecides) {
  // The fake grants when the body names task:free, answers 409 for task:held, and answers 400 to
  // anything else.
  testing::FakeDaemon home([](const testing::FakeRequest& r) {
    if (r.body.find("task:free") != std::string::npos) return testing::FakeReply{200, "{}"};
    if (r.body.find("task:held") != std::string::npos) return testing::FakeReply{409, "{}"};
    return testing::FakeReply{400, "{\"error\":\"key is empty\"}"};
  });
  const LocalApi api{home.url(), "tok"};
  using K = work::ClaimOutcome::Kind;
  EXPECT_EQ(work::claim_request(api, "task:free", "al", 60000).kind, K::kGranted);
  // A 409 means the key is held, which is a refusal and not a failure.
  EXPECT_EQ(work::claim_request(api, "task:held", "al", 60000).kind, K::kRefused);
  const auto bad = work::claim_request(api, "task:x", "al", 60000);
  EXPECT_EQ(bad.kind, K::kFailed);
  // Any other status is a failure whose error text carries the status.
  EXPECT_EQ(bad.error, "http status: 400");
  // Nothing answers on loopback port 1, so the request fails before any status arrives and still
  // yields an error text.
  const auto away = work::claim_request(LocalApi{"http://127.0.0.1:1", "tok"}, "task:free", "al", 1);
  EXPECT_EQ(away.kind, K::kFailed);
  EXPECT_FALSE(away.error.empty());
  const auto reqs = home.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/claims");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json; charset=utf-8");
  // The claim body is indented JSON with its keys in alphabetical order and the ttl given in
  // milliseconds.
  EXPECT_EQ(reqs[0].body, "{\n  \"holder\": \"al\",\n  \"key\": \"task:free\",\n  \"ttl_ms\": 60000\n}");
}

TEST(TakeTtl, Saturates) {
  EXPECT_EQ(work::ttl_millis(900), 900000u);
  // max / 1000 + 1 seconds would overflow when multiplied by 1000, so the result clamps at the
  // maximum instead of wrapping.
  EXPECT_EQ(work::ttl_millis(std::numeric_limits<std::uint64_t>::max() / 1000 + 1),
            std::numeric_limits<std::uint64_t>::max());
}

class TakeRun : public ::testing::Test {
 protected:
  // Each test gets its own blackboard file, and TearDown clears the override so later tests see
  // the default path.
  void SetUp() override { fleet::set_blackboard_path_override(dir_.path() / "quorvane" / "blackboard.jsonl"); }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }
  testing::Captured run(int (*body)(Args), std::vector<std::string> words) {
    return capture([&] { return body(words); });
  }
  lib::testing::TempDir dir_;
  ScopedEnv agent_{"QUORVANE_AGENT", "alice"};
};

TEST_F(TakeRun, LeasesTheFirstFreeTaskAndAwardsIt) {
  EXPECT_EQ(run(work::take, {}).out, "(nothing open)\n");
  (void)run(work::announce, {"t1", "One"});
  (void)run(work::announce, {"t2", "Two"});
  // Every claim is refused, so take tries each of the two open tasks once and exits 3 without
  // writing to the board.
  testing::FakeDaemon daemon([](const testing::FakeRequest&) { return testing::FakeReply{409, "{}"}; });
  testing::ApiEnv api(daemon.url(), "tok");
  auto r = run(work::take, {"--ttl", "60"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "(nothing free — every open task is already claimed)\n");
  EXPECT_EQ(daemon.requests().size(), 2u);
  EXPECT_EQ(fleet::read_board().size(), 2u);  // nothing written

  // Only task:t2 is granted: take moves past t1's 409, prints t2's row and appends an award to
  // alice as the third board entry.
  daemon.set_handler([](const testing::FakeRequest& q) {
    return testing::FakeReply{q.body.find("task:t2") != std::string::npos ? 200 : 409, "{}"};
  });
  r = run(work::take, {"--ttl", "60"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[t2] open     -                Two\n(leased task:t2 for 60s as alice)\n");
  const auto board = fleet::read_board();
  ASSERT_EQ(board.size(), 3u);
  EXPECT_EQ(board[2].kind, model::NoteKind::kAward);
  EXPECT_EQ(board[2].to, "alice");
  EXPECT_EQ(board[2].task, "t2");

  // A server error stops take with exit 1 and the status in its error line.
  daemon.set_handler([](const testing::FakeRequest&) { return testing::FakeReply{500, "{}"}; });
  r = run(work::take, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "take: http status: 500\n");
}

TEST_F(TakeRun, DryRunNeedsNoDaemon) {
  // The API URL is unset, so the dry run succeeds without any daemon.
  ScopedEnv url("QUORVANE_API_URL", nullptr);
  ScopedEnv state("XDG_STATE_HOME", dir_.path().c_str());
  (void)run(work::announce, {"t1", "One"});
  const auto r = run(work::take, {"--dry-run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[t1] open     -                One\n");
  // An unreadable --ttl is a usage error with exit 2.
  EXPECT_EQ(run(work::take, {"--ttl", "x"}).code, 2);
}

}  // namespace
}  // namespace quorvane::cli
