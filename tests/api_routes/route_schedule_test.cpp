// POST /tabs/by-id/<id>/schedule: strict body, validation order, and the
// snapshot and queue changed together.
#include "api_routes/route_schedule.h"

#include <gtest/gtest.h>

#include "api_routes/route_lock_meta.h"
#include "fixtures.h"
#include "schedule/lock.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// The cases fix the body forms and the validation order. An object is read with trimmed rule and
// tz; an array must have exactly two strings. An empty body, {}, a null rule or an empty rule all
// clear. A set rule without tz fails before the blank-rule check, which comes before blank-tz and
// then the case-sensitive zone lookup. Repeats, wrong types, a wrong array length or trailing text
// all give a bare "invalid JSON body". That check runs before the tab lookup.
TEST(ScheduleRoute, BodiesAnswersAndStoredSchedule) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
    std::string answer;
    // nullopt is what a clear must store. Cases that are refused ignore this field.
    std::optional<model::TabSchedule> stored;  // when queued
  };
  const model::TabSchedule paris{"Mo-Fr 09:00-18:00", "Europe/Paris"};
  const Case cases[] = {
      {"set, trimmed", "/tabs/by-id/id-b/schedule", R"({"rule":"  Mo-Fr 09:00-18:00 ","tz":" Europe/Paris "})", 200,
       R"({"rule":"Mo-Fr 09:00-18:00","tz":"Europe/Paris"})", paris},
      {"array form", "/tabs/by-id/id-b/schedule", R"(["Mo-Fr 09:00-18:00","Europe/Paris"])", 200,
       R"({"rule":"Mo-Fr 09:00-18:00","tz":"Europe/Paris"})", paris},
      {"empty body clears", "/tabs/by-id/id-b/schedule", "", 200, R"({"rule":null})", std::nullopt},
      {"empty object clears", "/tabs/by-id/id-b/schedule", "{}", 200, R"({"rule":null})", std::nullopt},
      {"null rule clears", "/tabs/by-id/id-b/schedule", R"({"rule":null,"tz":"nowhere"})", 200, R"({"rule":null})",
       std::nullopt},
      {"empty rule clears", "/tabs/by-id/id-b/schedule", R"({"rule":""})", 200, R"({"rule":null})", std::nullopt},
      {"unknown members ignored", "/tabs/by-id/id-b/schedule", R"({"x":[1],"rule":null})", 200, R"({"rule":null})",
       std::nullopt},
      {"no tz", "/tabs/by-id/id-b/schedule", R"({"rule":"x"})", 400, R"({"error":"tz is required when rule is set"})", std::nullopt},
      {"blank rule, no tz", "/tabs/by-id/id-b/schedule", R"({"rule":"  "})", 400,
       R"({"error":"tz is required when rule is set"})", std::nullopt},
      {"blank rule", "/tabs/by-id/id-b/schedule", R"({"rule":"  ","tz":"UTC"})", 400,
       R"({"error":"schedule rule is empty"})", std::nullopt},
      {"blank tz", "/tabs/by-id/id-b/schedule", R"({"rule":"24/7","tz":"   "})", 400,
       R"({"error":"schedule tz is empty"})", std::nullopt},
      {"zone case", "/tabs/by-id/id-b/schedule", R"({"rule":"24/7","tz":"europe/paris"})", 400,
       R"({"error":"unknown timezone: europe/paris"})", std::nullopt},
      {"repeated member", "/tabs/by-id/id-b/schedule", R"({"rule":"a","rule":"b","tz":"UTC"})", 400,
       R"({"error":"invalid JSON body"})", std::nullopt},
      {"mistyped member", "/tabs/by-id/id-b/schedule", R"({"rule":5,"tz":"UTC"})", 400,
       R"({"error":"invalid JSON body"})", std::nullopt},
      {"array of three", "/tabs/by-id/id-b/schedule", R"(["24/7","UTC","x"])", 400, R"({"error":"invalid JSON body"})", std::nullopt},
      {"array of one", "/tabs/by-id/id-b/schedule", R"(["24/7"])", 400, R"({"error":"invalid JSON body"})", std::nullopt},
      {"trailing text", "/tabs/by-id/id-b/schedule", R"({} x)", 400, R"({"error":"invalid JSON body"})", std::nullopt},
      {"bad body before the tab", "/tabs/by-id/nope/schedule", "{", 400, R"({"error":"invalid JSON body"})", std::nullopt},
      {"unknown tab", "/tabs/by-id/nope/schedule", "{}", 404, R"({"error":"tab not found"})", std::nullopt},
      {"empty id", "/tabs/by-id/schedule", "{}", 404, R"({"error":"tab not found"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    auto b = snapshot("id-b", "b");
    // Tab b starts with a known schedule, so a refusal can be seen to leave it and a clear can be
    // seen to replace it with nothing.
    b.schedule = model::TabSchedule{"old", "UTC"};
    publish(state, {snapshot("id-a", "a"), b});
    api::ResponseWriter w;
    route_post_schedule(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    state.data().with([&](daemon_state::SharedStateData& d) {
      const auto& q = d.requests.schedule_requests;
      // A refusal must queue nothing and must leave the snapshot's schedule as it was.
      if (c.status != 200) {
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(d.snapshots[1].schedule, (model::TabSchedule{"old", "UTC"}));
        return;
      }
      // On success, the queue and the snapshot at index 1 must hold the same value. For a clear,
      // both must be empty rather than keep "old".
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].tab_id, "id-b");
      EXPECT_EQ(q[0].schedule, c.stored);
      EXPECT_EQ(d.snapshots[1].schedule, c.stored);
    });
  }
  // The parser's own message follows its prefix.
  daemon_state::SharedState state;
  // A fresh single-tab state is used here, so id-b is at index 0.
  publish(state, {snapshot("id-b", "b")});
  api::ResponseWriter w;
  // A valid zone with an unparsable rule passes the tz checks and reaches the rule parser.
  route_post_schedule(w, state, "/tabs/by-id/id-b/schedule", R"({"rule":"Mo-Xx 25:00","tz":"UTC"})");
  // Only the prefix is compared, because the rest is the parser's message.
  EXPECT_TRUE(parse(w).body.starts_with(R"({"error":"invalid opening_hours rule: )")) << parse(w).body;
}

// The rule "off" in UTC is expected to be closed whenever the test runs. The route must write it
// into the snapshot so that lock_reason already reports "schedule" on return.
TEST(ScheduleRoute, AClosedScheduleLocksTheTabBeforeTheMainLoopRuns) {
  daemon_state::SharedState state;
  publish(state, {snapshot("id-b", "b")});
  api::ResponseWriter w;
  route_post_schedule(w, state, "/tabs/by-id/id-b/schedule", R"({"rule":"off","tz":"UTC"})");
  ASSERT_EQ(parse(w).status, 200);
  state.data().with([](daemon_state::SharedStateData& d) {
    EXPECT_EQ(schedule::lock_reason(d.snapshots[0].locked, d.snapshots[0].schedule), "schedule");
  });
  // ... and an unlock is refused while it is closed.
  api::ResponseWriter w2;
  // The lock route runs on the same state and sees the schedule just stored in the snapshot. It
  // refuses the unlock with 423.
  route_post_lock(w2, state, "/tabs/by-id/id-b/lock", R"({"on":false})");
  EXPECT_EQ(parse(w2).status, 423);
  EXPECT_EQ(parse(w2).body, R"({"error":"schedule is closed"})");
}

}  // namespace
}  // namespace quorvane::api_routes
