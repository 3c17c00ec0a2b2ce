/*
 * Tests the agent-session routes under a tab: how transcript messages are written as JSON, and
 * which 404 answers come back for bad keys, unknown tabs and tabs that run no agent. Each key case
 * builds a fresh shared state with two fixture tabs and sends the path to one of three routes,
 * chosen by a number. Key and session are checked before any body is read, so every case ends in
 * 404, never a body error.
 */
#include "api_routes/route_vexlet.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;
using namespace agent_probe;

// Object members come out sorted by key bytes, for example "input" < "kind" < "name". A tool input
// stays a JSON string with its quotes escaped, a missing timestamp becomes null, and an empty list
// gives "[]".
TEST(Vexlet, MessagesJsonMembersInByteOrder) {
  const std::vector<TranscriptMessage> msgs = {
      {"assistant",
       {TextSegment{"t"}, ToolUseSegment{"Bash", R"({"a":2,"b":1})"}, ToolResultSegment{"out", true},
        ThinkingSegment{"hm"}},
       "2025-01-01T00:00:00Z"},
      {"user", {TextSegment{""}}, std::nullopt},
  };
  EXPECT_EQ(transcript_messages_json(msgs),
            R"([{"role":"assistant","segments":[{"kind":"text","text":"t"},)"
            R"({"input":"{\"a\":2,\"b\":1}","kind":"tool_use","name":"Bash"},)"
            R"({"is_error":true,"kind":"tool_result","text":"out"},{"kind":"thinking","text":"hm"}],)"
            R"("timestamp":"2025-01-01T00:00:00Z"},{"role":"user","segments":[{"kind":"text","text":""}],"timestamp":null}])");
  EXPECT_EQ(transcript_messages_json({}), "[]");
}

TEST(Vexlet, KeysAndMissingSessions) {
  // A missing key or a wrong suffix such as "messagex" reads as an invalid key. An index past the
  // two tabs is out of range, while an empty id, an unknown id, a non-numeric key or a 20-digit
  // number too large for an index all read as tab not found.
  const struct {
    int route;  // 0 session, 1 messages, 2 post
    const char* path;
    std::string error;
  } cases[] = {
      {0, "/tabs/vexlet", "invalid tab key"},
      {1, "/tabs/vexlet/messages", "invalid tab key"},
      {2, "/tabs/0/vexlet/messagex", "invalid tab key"},
      {0, "/tabs/by-id//vexlet", "tab not found"},
      {0, "/tabs/by-id/nope/vexlet", "tab not found"},
      {1, "/tabs/x/vexlet/messages", "tab not found"},
      {0, "/tabs//vexlet", "tab not found"},
      {0, "/tabs/2/vexlet", "tab index out of range"},
      {2, "/tabs/99999999999999999999/vexlet/message", "tab not found"},
      // The fixture tabs have no process: no agent, whatever the body.
      {0, "/tabs/0/vexlet", "no agent session under this tab"},
      {1, "/tabs/by-id/id-b/vexlet/messages", "no agent session under this tab"},
      {2, "/tabs/1/vexlet/message", "no agent session under this tab"},
  };
  // A fresh state per case keeps any effect of one case from reaching the next.
  for (const auto& c : cases) {
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    api::ResponseWriter w;
    if (c.route == 0) route_get_vexlet(w, state, c.path);
    if (c.route == 1) route_get_vexlet_messages(w, state, c.path, 3);
    // The body is not JSON on purpose: the tab checks must refuse first.
    if (c.route == 2) route_post_vexlet_message(w, state, c.path, "not json");
    const Response r = parse(w);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.path;
  }
}

}  // namespace
}  // namespace quorvane::api_routes
