/*
 * Tests for POST /tabs/by-id/<id>/ssh-agent, run over a fresh two-tab state per case. Each case
 * checks the status and body, then that the route added or removed no snapshot, and that the
 * ssh_agent queue holds either nothing or one request for the named tab. A queued request carries
 * an optional setting: empty when disabled, otherwise holding an optional key.
 */
#include "api_routes/route_ssh_agent.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

TEST(SshAgentRoute, BodiesPathsAndQueuedSettings) {
  install_test_logger();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
    const char* queued_id;  // nullptr: nothing queued
    bool enabled;
    std::optional<std::string> key;
  };
  // Only a boolean false disables, and it drops any key. An empty body, a non-object or a string
  // "false" all enable. A string key is kept even when empty, and a null key counts as absent.
  // Malformed JSON is refused before the tab lookup, so "zz" answers 400 for "{" but 404 for an
  // empty body.
  const Case cases[] = {
      {"/tabs/by-id/id-b/ssh-agent", "", 200, R"({"ssh_agent":true})", "id-b", true, {}},
      {"/tabs/by-id/id-b/ssh-agent", R"({"enabled":false,"key":"/k"})", 200, R"({"ssh_agent":false})", "id-b",
       false, {}},
      {"/tabs/by-id/id-b/ssh-agent", R"({"enabled":"false"})", 200, R"({"ssh_agent":true})", "id-b", true, {}},
      {"/tabs/by-id/id-b/ssh-agent", "[1]", 200, R"({"ssh_agent":true})", "id-b", true, {}},
      {"/tabs/by-id/id-a/ssh-agent", R"({"key":"~/.ssh/id"})", 200, R"({"ssh_agent":true})", "id-a", true,
       "~/.ssh/id"},
      {"/tabs/by-id/id-a/ssh-agent", R"({"enabled":true,"key":""})", 200, R"({"ssh_agent":true})", "id-a", true,
       ""},
      {"/tabs/by-id/id-a/ssh-agent", R"({"key":null})", 200, R"({"ssh_agent":true})", "id-a", true, {}},
      {"/tabs/by-id/id-a/ssh-agent", "{", 400, R"({"error":"invalid JSON body"})", nullptr, false, {}},
      {"/tabs/by-id/zz/ssh-agent", "", 404, R"({"error":"tab not found"})", nullptr, false, {}},
      {"/tabs/by-id/zz/ssh-agent", "{", 400, R"({"error":"invalid JSON body"})", nullptr, false, {}},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    // The snapshot count is taken first, to show the route only queues and never changes the tab
    // list.
    const auto before = state.data().with([](daemon_state::SharedStateData& d) { return d.snapshots.size(); });
    api::ResponseWriter w;
    route_post_ssh_agent(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    const auto queue = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.ssh_agent_requests; });
    EXPECT_EQ(before, state.data().with([](daemon_state::SharedStateData& d) { return d.snapshots.size(); }));
    if (!c.queued_id) {
      EXPECT_TRUE(queue.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(queue.size(), 1u) << c.body;
    EXPECT_EQ(queue[0].tab_id, c.queued_id);
    // Whether the setting is present must match the enabled flag: a disable is a queued request
    // with no setting.
    EXPECT_EQ(queue[0].ssh_agent.has_value(), c.enabled) << c.body;
    if (queue[0].ssh_agent) {
      EXPECT_EQ(queue[0].ssh_agent->key, c.key) << c.body;
    }
  }
}

}  // namespace
}  // namespace quorvane::api_routes
