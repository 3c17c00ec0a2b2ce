/*
 * Tests the market commands announce, bid, award, done and tasks by calling each handler on its
 * words through capture, which returns the exit code, stdout and stderr. The Market fixture
 * redirects the blackboard file into a per-test temp directory and clears that redirect
 * afterwards. It also sets the agent to alice and unsets the API URL and token, which tests set
 * again through ApiEnv when they need a daemon. Other tests cover cost parsing, the fallbacks for
 * the agent's identity, and which host a finished task's claim is released at.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/work_announce_bid_award_done_tasks.h"
#include "fake_daemon.h"
#include "fleet/board.h"
#include "fleet/federation.h"

namespace quorvane::cli {
namespace {

using testing::capture;
using testing::ScopedEnv;

class Market : public ::testing::Test {
 protected:
  // Every board write in a test goes to this temp path; TearDown clears it so later tests use the
  // default path again.
  void SetUp() override { fleet::set_blackboard_path_override(dir_.path() / "quorvane" / "blackboard.jsonl"); }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }
  testing::Captured run(int (*body)(Args), std::vector<std::string> words) {
    return capture([&] { return body(words); });
  }
  lib::testing::TempDir dir_;
  // These fields are built in order after dir_, so XDG_STATE_HOME can point at the temp
  // directory's path.
  ScopedEnv agent_{"QUORVANE_AGENT", "alice"};
  ScopedEnv url_{"QUORVANE_API_URL", nullptr};
  ScopedEnv token_{"QUORVANE_API_TOKEN", nullptr};
  ScopedEnv state_{"XDG_STATE_HOME", dir_.path().c_str()};
};

// Costs take an optional sign and cover exactly the int64 range; one past either end, whitespace,
// decimals, a lone sign or trailing letters are all refused.
TEST(Cost, Parsing) {
  EXPECT_EQ(work::parse_cost("3"), 3);
  EXPECT_EQ(work::parse_cost("+3"), 3);
  EXPECT_EQ(work::parse_cost("-2"), -2);
  EXPECT_EQ(work::parse_cost("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(work::parse_cost("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* bad : {"", "+", "-", "3x", "9223372036854775808", "-9223372036854775809", " 3", "1.5"}) {
    EXPECT_FALSE(work::parse_cost(bad).has_value()) << bad;
  }
}

// Failures exit with code 2, write a message to stderr and no board note; only the four successful
// cases write. The announce output keeps " t1 " as typed, yet the stored task is "t1".
TEST_F(Market, WritingCommands) {
  struct Case {
    int (*body)(Args);
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {work::announce, {}, 2, "", std::string(work::kMarketUsage)},
      {work::announce, {"t1"}, 2, "", "announce: expected a title\n"},
      {work::announce, {" t1 ", "Fix", "the", "build"}, 0, "announce  t1  Fix the build\n", ""},
      {work::bid, {"t1"}, 2, "", std::string(work::kBidNeedsCost)},
      {work::bid, {"t1", "hello"}, 2, "", std::string(work::kBidNeedsCost)},
      {work::bid, {"t1", "--cost"}, 2, "", "bid: --cost expects a number\n"},
      {work::bid, {"t1", "--cost", "3x"}, 2, "", "bid: --cost expects a number\n"},
      {work::bid, {"t1", "--cost=3"}, 2, "", std::string(work::kBidNeedsCost)},
      {work::bid, {"t1", "--cost", "5", "--cost", "-2", "cheap", "and", "fast"}, 0, "bid t1 cheap and fast\n", ""},
      {work::award, {"t1", "--to"}, 2, "", "award: --to <agent> is required\n"},
      {work::award, {"t1", "alice"}, 2, "", "award: --to <agent> is required\n"},
      {work::award, {"t1", "x", "--to", "alice", "--to", "bob"}, 0, "award t1 \n", ""},
      {work::done, {}, 2, "", std::string(work::kMarketUsage)},
      {work::done, {"t1", "--fail", "tests", "red", "--fail"}, 0, "done t1 tests red\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto r = run(c.body, c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Notes come back in write order: bid keeps the last --cost (-2), award keeps to as "alice" with
  // an empty message, and done with --fail stores ok false and the words "tests red".
  const auto notes = fleet::read_board();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].task, "t1");
  EXPECT_EQ(notes[0].from, "alice");
  EXPECT_EQ(notes[1].cost, -2);
  EXPECT_EQ(notes[2].to, "alice");
  EXPECT_EQ(notes[2].msg, "");
  EXPECT_EQ(notes[3].ok, false);
  EXPECT_EQ(notes[3].msg, "tests red");
}

// QUORVANE_AGENT wins when it is set and non-blank. A blank value gives "cli@" plus the board
// origin even though _TAB_ID is set, and only an unset value falls back to _TAB_ID.
TEST_F(Market, AgentIdentity) {
  EXPECT_EQ(work::agent_identity(), "alice");
  ScopedEnv tab("_TAB_ID", "tab-1");
  {
    ScopedEnv blank("QUORVANE_AGENT", "  ");
    EXPECT_EQ(work::agent_identity(), "cli@" + fleet::board_origin());
  }
  ScopedEnv unset("QUORVANE_AGENT", nullptr);
  EXPECT_EQ(work::agent_identity(), "tab-1");
}

// By default tasks lists only tasks still open or failed, so the finished ok1 is left out; "--all"
// after the first word also shows done ones.
TEST_F(Market, TasksListing) {
  auto r = capture([] {
    work::tasks({});
    return 0;
  });
  EXPECT_EQ(r.out, std::string(work::kNoOpenTasks));
  (void)run(work::announce, {"ok1", "Shipped"});
  (void)run(work::announce, {"bad1", "Broken"});
  (void)run(work::done, {"ok1"});
  (void)run(work::done, {"bad1", "--fail"});
  r = capture([] {
    work::tasks({});
    return 0;
  });
  EXPECT_EQ(r.out, "[bad1] failed   -                Broken\n");
  r = capture([] {
    const std::vector<std::string> w = {"x", "--all"};
    work::tasks(w);
    return 0;
  });
  EXPECT_NE(r.out.find("[ok1] done"), std::string::npos);
  EXPECT_NE(r.out.find("[bad1] failed"), std::string::npos);
}

// Releasing the claim at home does not change the outcome: a 500 reply still gives exit code 0 and
// no stderr. The release is one POST whose key uses the trimmed task id, "task:t9".
TEST_F(Market, DoneReleasesAtHomeAndIgnoresTheOutcome) {
  testing::FakeDaemon home([](const testing::FakeRequest&) { return testing::FakeReply{500, "{}"}; });
  testing::ApiEnv api(home.url(), "sekret");
  (void)run(work::announce, {"t9", "Job"});
  const auto r = run(work::done, {" t9 ", "shipped"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "done  t9  shipped\n");
  EXPECT_EQ(r.err, "");
  const auto reqs = home.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/claims/release");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer sekret");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].body, "{\n  \"holder\": \"alice\",\n  \"key\": \"task:t9\"\n}");
}

// task_home uses the local API for a task with no origin and gives no host for an unknown origin.
// An origin learned through federation_learn maps to that endpoint's URL and token from
// preferences.json.
TEST_F(Market, RemoteTaskHomesFollowTheFederationDirectory) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").c_str());
  testing::FakeDaemon local([](const testing::FakeRequest&) { return testing::FakeReply{200, "{}"}; });
  testing::FakeDaemon remote([](const testing::FakeRequest&) { return testing::FakeReply{200, "{}"}; });
  testing::ApiEnv api(local.url(), "local-token");
  std::filesystem::create_directories(dir_.path() / "config" / "quorvane");
  std::ofstream(dir_.path() / "config" / "quorvane" / "preferences.json")
      << R"({"remote_endpoints":[{"id":"e1","label":"lab","url":")" << remote.url()
      << R"(","token":"remote-token","cert_sha256":""}]})";
  fleet::federation_learn("peer-9", "e1");

  const LocalApi here{"http://here", "t"};
  fleet::Task t;
  EXPECT_EQ(work::task_home(t, here).base_url, "http://here");
  t.origin = "unknown-1";
  EXPECT_FALSE(work::task_home(t, here).host.has_value());
  t.origin = "peer-9";
  const work::TaskHome home = work::task_home(t, here);
  EXPECT_EQ(home.base_url, remote.url());
  EXPECT_EQ(home.token, "remote-token");
  EXPECT_EQ(home.host, "peer-9");

  // A task announced on the peer and gossiped here is released there.
  model::Note announce = model::make_note(model::NoteKind::kAnnounce, std::string("bob"), "Remote job");
  announce.task = "t7";
  announce.origin = "peer-9";
  announce.id = "peer-9-1-0";
  ASSERT_TRUE(fleet::merge_notes({announce}).ok());
  EXPECT_EQ(run(work::done, {"t7"}).code, 0);
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_EQ(remote.requests()[0].target, "/claims/release");
  EXPECT_EQ(remote.requests()[0].headers.at("authorization"), "Bearer remote-token");
  EXPECT_TRUE(local.requests().empty());
}

}  // namespace
}  // namespace quorvane::cli
