/*
 * Tests for POST /tabs, which queues a tab creation, and DELETE /tabs/<key>, which queues a close.
 * Any creation body queues one request: cwd comes only from a well-formed object with a string
 * cwd. The answer names a fresh UUID that the request carries. When RLIMIT_NOFILE leaves too
 * little room, creation is refused with 503. Creations answered as queued hold descriptor room
 * through state.creation_reservations() until the step has taken them. Deletion resolves an index,
 * a "+index" or a by-id key to a tab id and queues that id.
 */
#include "api_routes/route_tab_create.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "lib/descriptor_limit.h"
#include "lib/id_names.h"

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

TEST(PostTabs, EveryBodyQueuesOneCreationWithItsOwnFolder) {
  install_test_logger();
  struct Case {
    std::string body;
    std::optional<std::string> cwd;
    const char* log_word;
  };
  // Anything other than a JSON object with a string cwd gives no cwd and logs "inherit", including
  // valid JSON followed by text. The literal "inherit" and the empty string are queued as given.
  // So "inherit" logs like a missing cwd but queues a value.
  const Case cases[] = {
      {"", std::nullopt, "inherit"},
      {"not json", std::nullopt, "inherit"},
      {"{}", std::nullopt, "inherit"},
      {"[\"/tmp\"]", std::nullopt, "inherit"},
      {R"({"cwd":42})", std::nullopt, "inherit"},
      {R"({"cwd":null})", std::nullopt, "inherit"},
      {R"({"cwd":"/tmp"} trailing)", std::nullopt, "inherit"},
      {R"({"cwd":"/srv/x","other":1})", "/srv/x", "/srv/x"},
      {R"({"cwd":"inherit"})", "inherit", "inherit"},
      {R"({"cwd":""})", "", ""},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    api::ResponseWriter w;
    route_post_tabs(w, state, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Every answer from this route carries this header, not only success answers.
    EXPECT_EQ(r.header("X-Robots-Tag"), "noindex, nofollow, noarchive");
    const auto creates = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.create_requests; });
    ASSERT_EQ(creates.size(), 1u) << c.body;
    EXPECT_EQ(creates[0].cwd, c.cwd) << c.body;
    // The answer names the id the queued creation's tab will carry.
    EXPECT_TRUE(lib::is_uuid_text(creates[0].id)) << creates[0].id;
    EXPECT_EQ(r.body, R"({"queued":"new","id":")" + creates[0].id + R"("})");
    // The log shows the cwd text exactly, so an empty cwd logs "(cwd: )".
    EXPECT_TRUE(logged("quorvane::api::tabs", std::string("API: queueing new tab creation (cwd: ") + c.log_word + ")"))
        << c.body;
  }
}

// Each creation is queued in the order posted with its own cwd. The first, without a body, does
// not borrow the second's folder.
TEST(PostTabs, TwoRequestsKeepTheirOwnFoldersInOrder) {
  daemon_state::SharedState state;
  api::ResponseWriter w1, w2;
  route_post_tabs(w1, state, "");
  route_post_tabs(w2, state, R"({"cwd":"/a"})");
  const auto creates = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.create_requests; });
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].cwd, std::nullopt);
  EXPECT_EQ(creates[1].cwd, "/a");
  // Each answer names its own creation's tab.
  EXPECT_NE(creates[0].id, creates[1].id);
  EXPECT_EQ(parse(w1).body, R"({"queued":"new","id":")" + creates[0].id + R"("})");
  EXPECT_EQ(parse(w2).body, R"({"queued":"new","id":")" + creates[1].id + R"("})");
}

// A tab that could not start for want of descriptors is refused, never
// answered as queued; with room it is queued again.
TEST(PostTabs, NoDescriptorsToStartATabIsAnHonestError) {
  install_test_logger();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The current count of open descriptors lets the soft limit be set a known amount above what is
  // already open.
  const std::optional<std::uint64_t> open = lib::open_descriptor_count();
  ASSERT_TRUE(open);
  struct Case {
    std::uint64_t spare;  // descriptors free under the soft limit
    int status;
  } cases[] = {{kTabStartDescriptors / 2, 503}, {kTabStartDescriptors * 2, 200}};
  for (const Case& c : cases) {
    // setrlimit cannot raise the soft limit above the hard limit, so the test skips instead of
    // failing when open + spare exceeds it.
    if (*open + c.spare > saved.rlim_max) GTEST_SKIP() << "hard descriptor limit too low";
    rlimit low = saved;
    low.rlim_cur = *open + c.spare;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    daemon_state::SharedState state;
    api::ResponseWriter w;
    // The route runs under the lowered limit. The limit is restored before parsing or asserting,
    // so a failed check never leaves the process short of descriptors.
    route_post_tabs(w, state, "");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.spare;
    const auto creates = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.create_requests; });
    if (c.status == 503) {
      EXPECT_EQ(r.body, R"({"error":"no file descriptors left to start a tab"})");
      // A refusal must not leave a creation behind in the queue.
      EXPECT_TRUE(creates.empty());
    } else {
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_EQ(r.body, R"({"queued":"new","id":")" + creates[0].id + R"("})");
    }
  }
}

// A creation answered "queued" holds its tab's room until the step has
// taken it (started or dropped): under a limit with room for two more tabs,
// a third is refused however fast they come, and once the step has taken
// the queue there is room again.
TEST(PostTabs, QueuedCreationsHoldTheirRoomUntilTheStepTakesThem) {
  install_test_logger();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::optional<std::uint64_t> open = lib::open_descriptor_count();
  ASSERT_TRUE(open);
  // The soft limit leaves the start margin plus room for two tabs and half a third. Two creations
  // fit, and a third is short by half a tab's worth.
  const std::uint64_t limit = *open + kTabStartDescriptors + 2 * kTabDescriptors + kTabDescriptors / 2;
  if (limit > saved.rlim_max) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit low = saved;
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  daemon_state::SharedState state;
  std::vector<int> statuses;
  // Each post runs with an empty body on the shared state and records only the status, so the
  // sequence can be compared at the end.
  const auto post = [&] {
    api::ResponseWriter w;
    route_post_tabs(w, state, "");
    statuses.push_back(parse(w).status);
  };
  post();
  post();
  post();
  {
    // take_pending_requests moves the two creations out of the state. While `taken` is alive their
    // reservations stay held, so the fourth post is still refused. Once the block ends, the fifth
    // post succeeds.
    const daemon_state::PendingRequests taken = daemon_state::take_pending_requests(state);
    EXPECT_EQ(taken.create_requests.size(), 2u);
    EXPECT_EQ(state.creation_reservations()->held(), 2u);  // taken, not started yet
    post();
  }
  post();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 503, 200}));
  bool named = false;
  // Scans the recent log for the refusal that names the two earlier creations still waiting to
  // start.
  for (const lib::LogEntry& e : lib::log_ring_tail(50)) {
    named = named || e.msg.find("and 2 tab(s) queued before are still to start") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the refusal names the tabs still to start";
}

TEST(DeleteTab, KeysResolveToTheTabIdOrAnswer404) {
  install_test_logger();
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* queued_id;  // nullptr: nothing queued
  };
  // Plain and "+" indexes resolve by position, and by-id by id. Out-of-range, empty, negative,
  // non-numeric keys and any extra path segment answer "tab not found". Only a path outside
  // "/tabs/" is an "invalid tab key".
  const Case cases[] = {
      {"/tabs/0", 200, R"({"queued":"closed"})", "id-a"},
      {"/tabs/+1", 200, R"({"queued":"closed"})", "id-b"},
      {"/tabs/by-id/id-b", 200, R"({"queued":"closed"})", "id-b"},
      {"/tabs/2", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/-1", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/x", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/0/extra", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/by-id/nope", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/by-id/id-b/x", 404, R"({"error":"tab not found"})", nullptr},
      {"/tab/0", 404, R"({"error":"invalid tab key"})", nullptr},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    api::ResponseWriter w;
    route_delete_tab(w, state, c.path);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    const auto closes = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.close_requests; });
    if (c.queued_id) {
      ASSERT_EQ(closes.size(), 1u) << c.path;
      // The close queue holds tab ids, compared directly with the expected id.
      EXPECT_EQ(closes[0], c.queued_id);
    } else {
      EXPECT_TRUE(closes.empty()) << c.path;
    }
  }
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  api::ResponseWriter w;
  route_delete_tab(w, state, "/tabs/by-id/id-b");
  // The log names the resolved index 1, even though the key was an id.
  EXPECT_TRUE(logged("quorvane::api::tabs", "API: closing tab 1"));
}

TEST(DeleteTab, TheOnlyTabIsStillQueued) {
  // The main loop refuses to close the last tab; the route answers as usual.
  daemon_state::SharedState state;
  // With one tab, the route still queues the close and answers as for any other tab.
  publish(state, {snapshot("only", "a")});
  api::ResponseWriter w;
  route_delete_tab(w, state, "/tabs/0");
  EXPECT_EQ(parse(w).body, R"({"queued":"closed"})");
}

}  // namespace
}  // namespace quorvane::api_routes
