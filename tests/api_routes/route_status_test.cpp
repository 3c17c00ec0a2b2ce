/*
 * Tests for POST /tabs/by-id/<id>/status: the order of checks, the answers, what is queued and
 * what is logged. The first test shows the order. The id in the path is checked first, then the
 * JSON body, then the `state` member, then the tab lookup. Only a 200 queues one report. The
 * others check how body members map onto the queued report, and that idle reports are left out of
 * the log.
 */
#include "api_routes/route_status.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "lib/log_ring.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Returns a copy taken inside with(), so callers can inspect the queue after the call.
std::vector<daemon_state::StatusReport> queued(daemon_state::SharedState& state) {
  return state.data().with([](daemon_state::SharedStateData& d) { return d.requests.status_requests; });
}

TEST(Status, ChecksInOrderAndQueuesNothingOnFailure) {
  install_test_logger();
  const struct {
    const char* path;
    std::string body;
    int status;
    std::string answer;  // exact, or the prefix for a JSON reader error
    bool prefix_only = false;
  } cases[] = {
      {"/tabs/by-id//status", R"({"state":"bogus"})", 404, R"({"error":"missing tab id"})"},
      {"/tabs/by-id/status", "{", 404, R"({"error":"missing tab id"})"},
      {"/tabs/by-id/nope/status", "", 400, R"({"error":"invalid JSON body: )", true},
      {"/tabs/by-id/nope/status", "{} x", 400, R"({"error":"invalid JSON body: )", true},
      {"/tabs/by-id/nope/status", "[]", 400, R"({"error":"missing `state` field"})"},
      {"/tabs/by-id/nope/status", "{}", 400, R"({"error":"missing `state` field"})"},
      {"/tabs/by-id/nope/status", R"({"state":3})", 400, R"({"error":"missing `state` field"})"},
      {"/tabs/by-id/nope/status", R"({"State":"idle"})", 400, R"({"error":"missing `state` field"})"},
      {"/tabs/by-id/nope/status", R"({"state":"Thinking"})", 400,
       R"j({"error":"invalid state (idle/thinking/waiting/error)"})j"},
      {"/tabs/by-id/nope/status", R"({"state":"idle"})", 404, R"({"error":"tab not found"})"},
      {"/tabs/by-id/nope/status", R"({"state":"error"})", 404, R"({"error":"tab not found"})"},
      {"/tabs/by-id/id-a/status", R"({"state":"error","x":1})", 200, R"({"ok":true})"},
      {"/tabs/by-id/id-b/status", R"({"state":"idle","label":"x"})", 200, R"({"cleared":true})"},
  };
  for (const auto& c : cases) {
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    api::ResponseWriter w;
    route_post_status(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (c.prefix_only) {
      EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
      // The body must be at least three characters longer than the prefix: two for the closing
      // quote and brace and at least one of reader text.
      EXPECT_GT(r.body.size(), c.answer.size() + 2) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    }
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Exactly one report is queued on 200, and none on any refusal.
    EXPECT_EQ(queued(state).size(), c.status == 200 ? 1u : 0u) << c.path << " " << c.body;
  }
}

TEST(Status, ReportsCarryTheirMembersAndIdleClears) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  // The second body gives every optional member a wrong type: a number label, a null session, a
  // string planMode and a numeric daemon. None of them is coerced.
  const std::string bodies[] = {
      R"({"state":"waiting","label":"L","sessionId":"s1","agentKind":"claude","planMode":true,"daemon":false})",
      R"({"state":"thinking","label":7,"sessionId":null,"planMode":"yes","daemon":1})",
      R"({"state":"idle","label":"keep?","sessionId":"s2","agentKind":"k"})",
      R"({"state":"thinking","label":"__clear__"})",
  };
  for (const std::string& b : bodies) {
    api::ResponseWriter w;
    // All four reports go to id-b on the same state, so the queue keeps them in posting order.
    route_post_status(w, state, "/tabs/by-id/id-b/status", b);
  }
  const auto q = queued(state);
  ASSERT_EQ(q.size(), 4u);
  for (const auto& r : q) EXPECT_EQ(r.tab_id, "id-b");
  EXPECT_EQ(q[0].state, 1);
  EXPECT_EQ(q[0].label, "L");
  EXPECT_EQ(q[0].session_id, "s1");
  EXPECT_EQ(q[0].agent_kind, "claude");
  EXPECT_EQ(q[0].plan_mode, true);
  EXPECT_EQ(q[0].daemon, false);
  // Members of the wrong type count as absent.
  EXPECT_EQ(q[1].state, 0);
  EXPECT_FALSE(q[1].label || q[1].session_id || q[1].agent_kind || q[1].plan_mode || q[1].daemon);
  // Idle sends the clear marker and nothing else of the body.
  EXPECT_EQ(q[2].label, "__clear__");
  EXPECT_EQ(q[2].state, 0);
  EXPECT_FALSE(q[2].session_id || q[2].agent_kind || q[2].plan_mode || q[2].daemon);
  // A non-idle report whose label is the marker itself queues that text as its label.
  EXPECT_EQ(q[3].label, "__clear__");
}

// Waiting and error reports are logged under kStatusLogTarget, with "-" for a missing session or
// kind. The idle report for id-quiet must leave no log line naming it.
TEST(Status, LogsReportsButNotClears) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-quiet", "q")});
  api::ResponseWriter w1, w2, w3;
  route_post_status(w1, state, "/tabs/by-id/id-a/status", R"({"state":"waiting","sessionId":"s7"})");
  EXPECT_TRUE(logged(kStatusLogTarget, "API: set-status tab=id-a state=waiting session=s7 kind=-"));
  route_post_status(w2, state, "/tabs/by-id/id-a/status", R"({"state":"error","agentKind":"vexlet"})");
  EXPECT_TRUE(logged(kStatusLogTarget, "API: set-status tab=id-a state=error session=- kind=vexlet"));
  route_post_status(w3, state, "/tabs/by-id/id-quiet/status", R"({"state":"idle"})");
  EXPECT_EQ(parse(w3).status, 200);
  // The whole tail of the ring is scanned, not only the status target, so any message mentioning
  // the idle tab fails the test.
  for (const lib::LogEntry& e : lib::log_ring_tail(50)) EXPECT_EQ(e.msg.find("id-quiet"), std::string::npos) << e.msg;
}

}  // namespace
}  // namespace quorvane::api_routes
