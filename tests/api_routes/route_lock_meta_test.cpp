// POST .../lock, POST .../meta and POST /claude-only.
#include "api_routes/route_lock_meta.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// The cases treat kClosed as a schedule that is closed now and kOpen as one that is open, so the
// manual flag can be tested apart from the schedule.
const model::TabSchedule kClosed{"off", "UTC"};
const model::TabSchedule kOpen{"24/7", "UTC"};

TEST(LockRoute, ExplicitValuesTogglesAndTheClosedSchedule) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    bool manual;
    std::optional<model::TabSchedule> schedule;
    int status;
    std::string answer;
    bool flag_after;
  };
  // A boolean "on" sets the flag. An empty body, an unparsable body or a non-boolean "on" toggles
  // it. While the schedule is closed, turning the flag off, explicitly or by toggle, is refused
  // with 423 and the flag is kept. Turning it on is still allowed, so a tab locked only by its
  // schedule toggles to true. flag_after is id-b's published flag after the call.
  const Case cases[] = {
      {"lock", "/tabs/by-id/id-b/lock", R"({"on":true})", false, std::nullopt, 200, R"({"locked":true})", true},
      {"unlock", "/tabs/by-id/id-b/lock", R"({"on":false})", true, std::nullopt, 200, R"({"locked":false})", false},
      {"empty body toggles on", "/tabs/by-id/id-b/lock", "", false, std::nullopt, 200, R"({"locked":true})", true},
      {"empty body toggles off", "/tabs/by-id/id-b/lock", "", true, kOpen, 200, R"({"locked":false})", false},
      {"string on toggles", "/tabs/by-id/id-b/lock", R"({"on":"false"})", false, std::nullopt, 200,
       R"({"locked":true})", true},
      {"unparsable toggles", "/tabs/by-id/id-b/lock", "{", false, std::nullopt, 200, R"({"locked":true})", true},
      {"locked by schedule only: toggle sets the flag", "/tabs/by-id/id-b/lock", "", false, kClosed, 200,
       R"({"locked":true})", true},
      {"unlock refused while closed", "/tabs/by-id/id-b/lock", R"({"on":false})", false, kClosed, 423,
       R"({"error":"schedule is closed"})", false},
      {"toggle off refused while closed", "/tabs/by-id/id-b/lock", "", true, kClosed, 423,
       R"({"error":"schedule is closed"})", true},
      {"unknown tab", "/tabs/by-id/nope/lock", R"({"on":true})", false, std::nullopt, 404,
       R"({"error":"tab not found"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    auto b = snapshot("id-b", "b");
    // The manual flag and the schedule are set independently, so cases can separate a manual lock
    // from a schedule lock.
    b.locked = c.manual;
    b.schedule = c.schedule;
    publish(state, {snapshot("id-a", "a"), b});
    api::ResponseWriter w;
    route_post_lock(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    state.data().with([&](daemon_state::SharedStateData& d) {
      // The lock route writes the new flag into the published snapshot at once: snapshots[1] is
      // id-b. On 423 or 404 it keeps its starting value.
      EXPECT_EQ(d.snapshots[1].locked, c.flag_after);
      const auto& q = d.requests.lock_requests;
      // A 200 queues exactly one lock request carrying the resolved value; a refusal queues none.
      ASSERT_EQ(q.size(), c.status == 200 ? 1u : 0u);
      if (c.status == 200) {
        EXPECT_EQ(q[0].tab_id, "id-b");
        EXPECT_EQ(q[0].locked, c.flag_after);
      }
    });
  }
}

// The first toggle turns the flag on before the step takes the queue, so a second toggle in that
// window turns it back off.
TEST(LockRoute, SecondToggleBeforeTheStepTogglesBack) {
  daemon_state::SharedState state;
  publish(state, {snapshot("id-b", "b")});
  api::ResponseWriter w1, w2;
  route_post_lock(w1, state, "/tabs/by-id/id-b/lock", "");
  route_post_lock(w2, state, "/tabs/by-id/id-b/lock", "");
  EXPECT_EQ(parse(w1).body, R"({"locked":true})");
  EXPECT_EQ(parse(w2).body, R"({"locked":false})");
}

// Sixteen keys, k0 to k15, fill the map to the size named in the "meta is full (16 keys)" answer.
// k3 is in the map; zz and new are not.
std::map<std::string, std::string> full_meta() {
  std::map<std::string, std::string> m;
  for (int i = 0; i < 16; ++i) m["k" + std::to_string(i)] = "v";
  return m;
}

TEST(MetaRoute, ShapesValidationFullMapAndQueue) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    bool full;
    int status;
    std::string answer;
    std::string key;
    std::optional<std::string> value;
  };
  // Escapes are used because the message holds quotes and non-ASCII bytes.
  const std::string expected = "{\"error\":\"expected {\\\"key\\\":\\\"\xe2\x80\xa6\\\",\\\"value\\\":\\\"\xe2\x80\xa6\\\"|null}\"}";
  // The key is trimmed and lowercased (" Build " becomes "build"). A null, numeric or missing
  // value queues a removal. On a full map, a change to an existing key and a removal are accepted,
  // but a new key is refused. The key must be 1 to 32 characters (33 fails) from [a-z0-9_-]. A
  // blank value is refused. The body is validated before the tab, so /tabs/9 with a bad key
  // answers 400.
  const Case cases[] = {
      {"set, key normalised", "/tabs/1/meta", R"({"key":" Build ","value":"ok"})", false, 200, R"({"queued":"meta"})",
       "build", "ok"},
      {"by id", "/tabs/by-id/id-b/meta", R"({"key":"k","value":"v"})", false, 200, R"({"queued":"meta"})", "k", "v"},
      {"null removes", "/tabs/1/meta", R"({"key":"k","value":null})", false, 200, R"({"queued":"meta"})", "k",
       std::nullopt},
      {"number removes", "/tabs/1/meta", R"({"key":"k","value":3})", false, 200, R"({"queued":"meta"})", "k",
       std::nullopt},
      {"key only removes", "/tabs/1/meta", R"({"key":"k"})", false, 200, R"({"queued":"meta"})", "k", std::nullopt},
      {"full map: existing key changes", "/tabs/1/meta", R"({"key":"k3","value":"w"})", true, 200,
       R"({"queued":"meta"})", "k3", "w"},
      {"full map: removal accepted", "/tabs/1/meta", R"({"key":"zz"})", true, 200, R"({"queued":"meta"})", "zz",
       std::nullopt},
      {"full map: a 17th key refused", "/tabs/1/meta", R"({"key":"new","value":"w"})", true, 400,
       R"x({"error":"meta is full (16 keys)"})x", "", std::nullopt},
      {"empty body", "/tabs/1/meta", "", false, 400, expected, "", std::nullopt},
      {"key not a string", "/tabs/1/meta", R"({"key":1,"value":"v"})", false, 400, expected, "", std::nullopt},
      {"long key", "/tabs/1/meta", R"({"key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","value":"v"})", false, 400,
       R"({"error":"meta key must be 1..=32 chars"})", "", std::nullopt},
      {"bad key chars", "/tabs/1/meta", R"({"key":"a b","value":"v"})", false, 400,
       R"({"error":"meta key allows only [a-z0-9_-]"})", "", std::nullopt},
      {"blank value", "/tabs/1/meta", R"({"key":"k","value":"  "})", false, 400,
       "{\"error\":\"meta value is empty \xe2\x80\x94 pass --clear to remove the key\"}", "", std::nullopt},
      {"validation before the tab", "/tabs/9/meta", R"({"key":"a b"})", false, 400,
       R"({"error":"meta key allows only [a-z0-9_-]"})", "", std::nullopt},
      {"unknown tab", "/tabs/9/meta", R"({"key":"k"})", false, 404, R"({"error":"tab not found"})", "", std::nullopt},
      {"no key in path", "/tabs/meta", R"({"key":"k"})", false, 404, R"({"error":"missing tab id"})", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    auto b = snapshot("id-b", "b");
    // Only id-b, index 1, gets the full map, since every path targets it.
    if (c.full) b.meta = full_meta();
    publish(state, {snapshot("id-a", "a"), b});
    api::ResponseWriter w;
    route_post_meta(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    state.data().with([&](daemon_state::SharedStateData& d) {
      const auto& q = d.requests.meta_requests;
      ASSERT_EQ(q.size(), c.status == 200 ? 1u : 0u);
      // Refused cases queue nothing, so their key and value fields are never read.
      if (c.status != 200) return;
      EXPECT_EQ(q[0].tab_id, "id-b");
      EXPECT_EQ(q[0].key, c.key);
      EXPECT_EQ(q[0].value, c.value);
    });
  }
}

TEST(ClaudeOnlyRoute, SlotTakesTheLastValue) {
  // One state serves all cases, so the slot keeps the last accepted value, false. The 400 bodies,
  // a non-boolean "on" and an array, leave it untouched.
  daemon_state::SharedState state;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"on":true})", 200, R"({"queued":"claude-only"})"},
      {R"({"on":false})", 200, R"({"queued":"claude-only"})"},
      {R"({"on":1})", 400, R"({"error":"provide {\"on\": true|false}"})"},
      {"[true]", 400, R"({"error":"provide {\"on\": true|false}"})"},
  };
  for (const Case& c : cases) {
    api::ResponseWriter w;
    route_post_claude_only(w, state, c.body);
    EXPECT_EQ(parse(w).status, c.status);
    EXPECT_EQ(parse(w).body, c.answer);
  }
  api::ResponseWriter w;
  route_post_claude_only(w, state, "");
  // Unlike the lock route, where an empty body toggles, an empty body here is not valid JSON and
  // is answered with the parser's error.
  EXPECT_TRUE(parse(w).body.starts_with(R"({"error":"invalid JSON body: )"));
  state.data().with([](daemon_state::SharedStateData& d) { EXPECT_EQ(d.requests.claude_only_request, false); });
}

}  // namespace
}  // namespace quorvane::api_routes
