/*
 * Tests route_post_rename against three published tabs. The path must hold a decimal index in
 * range, and the body is either a JSON object with a string name or plain text. A valid rename
 * queues one request by tab id and echoes the name and index as JSON.
 */
#include "api_routes/route_rename.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

TEST(Rename, PathsBodiesAndQueuedRequests) {
  install_test_logger();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
    const char* queued_id;  // nullptr: nothing queued
    std::string queued_name;
  };
  // A JSON name keeps its spaces, while a plain body loses its trailing newline and one of only
  // whitespace counts as empty; an invalid 0xFF byte becomes U+FFFD. A JSON string or a non-string
  // name is rejected, not read as plain text. Only an optional + and digits form an index: -1, a
  // space, by-id keys and an index too large to parse are invalid, while 3 is out of range with
  // three tabs.
  const Case cases[] = {
      {"/tabs/1/rename", R"({"name":"build"})", 200, R"({"name":"build","renamed":1})", "id-b", "build"},
      {"/tabs/+2/rename", R"({"name":"two"})", 200, R"({"name":"two","renamed":2})", "id-c", "two"},
      {"/tabs/0/rename", R"({"name":"  spaced  "})", 200, R"({"name":"  spaced  ","renamed":0})", "id-a",
       "  spaced  "},
      {"/tabs/0/rename", "plain name\n", 200, R"({"name":"plain name","renamed":0})", "id-a", "plain name"},
      {"/tabs/0/rename", "a\xff" "b", 200, "{\"name\":\"a\xEF\xBF\xBD" "b\",\"renamed\":0}", "id-a",
       "a\xEF\xBF\xBD" "b"},
      {"/tabs/0/rename", R"({"name":"q\"uote"})", 200, R"({"name":"q\"uote","renamed":0})", "id-a", "q\"uote"},
      {"/tabs/0/rename", " \t\n", 400, R"({"error":"missing or empty name"})", nullptr, ""},
      {"/tabs/0/rename", "", 400, R"({"error":"missing or empty name"})", nullptr, ""},
      {"/tabs/0/rename", R"("json text")", 400, R"({"error":"missing or empty name"})", nullptr, ""},
      {"/tabs/0/rename", R"({"name":7})", 400, R"({"error":"missing or empty name"})", nullptr, ""},
      {"/tabs/0/rename", R"({"name":""})", 400, R"({"error":"missing or empty name"})", nullptr, ""},
      {"/tabs/3/rename", "x", 404, R"({"error":"tab index out of range"})", nullptr, ""},
      {"/tabs/99999999999999999999/rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
      {"/tabs/by-id/id-a/rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
      {"/tabs//rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
      {"/tabs/rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
      {"/tabs/-1/rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
      {"/tabs/+/rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
      {"/tabs/ 1/rename", "x", 404, R"({"error":"invalid tab index"})", nullptr, ""},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b"), snapshot("id-c", "c")});
    api::ResponseWriter w;
    route_post_rename(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    // Every answer, error or not, is sent as JSON.
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto queue = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.rename_requests; });
    if (c.queued_id) {
      ASSERT_EQ(queue.size(), 1u) << c.path;
      // The queued request names the tab by its id, not by the index from the path.
      EXPECT_EQ(queue[0].tab_id, c.queued_id);
      EXPECT_EQ(queue[0].name, c.queued_name);
    } else {
      EXPECT_TRUE(queue.empty()) << c.path << " " << c.body;
    }
  }
}

TEST(Rename, LogLine) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("a", "a"), snapshot("b", "b")});
  api::ResponseWriter w;
  route_post_rename(w, state, "/tabs/1/rename", R"({"name":"build"})");
  // The log line names the tab by its index, under the rename target.
  EXPECT_TRUE(logged("quorvane::api::rename", "API: renaming tab 1 to build"));
}

}  // namespace
}  // namespace quorvane::api_routes
