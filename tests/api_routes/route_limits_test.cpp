/*
 * Checks that limits bodies parse into a patch in which members of the wrong JSON kind count as
 * absent, and that the default-limits and per-tab limits routes validate and queue what they
 * accept. parse_limits_body is tested directly. route_post_default_limits fills a single request
 * slot in the shared state, and a later valid post replaces it. route_post_limits checks the
 * path's tab key, then the body, then whether the tab exists, before it queues one limits request
 * carrying the tab's id. Each case builds a fresh SharedState, so nothing one case queued can show
 * in the next.
 */
#include "api_routes/route_limits.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Answer for a body that is valid JSON but gives no limit of the right kind and does not set clear
// to true.
constexpr const char* kNothing = R"({"error":"provide memory_max / cpu_quota_percent / tasks_max, or clear:true"})";
// The x delimiter is needed because the message contains a close paren followed by a quote, which
// would end a plain raw string.
constexpr const char* kBadMemory = R"x({"error":"memory_max must be a byte count or K/M/G/T value (e.g. \"8G\")"})x";

// Builds the expected 400 body from the same parser's error message, so parser wording is not
// hard-coded; error() is read unchecked, so only bodies that fail to parse may be passed.
std::string invalid_json_answer(std::string_view body) {
  return R"({"error":"invalid JSON body: )" + model::parse_json_value(body).error().message + "\"}";
}

TEST(LimitsBody, MembersOfTheWrongKindCountAsAbsent) {
  struct Case {
    std::string body;
    std::optional<std::string> memory;
    std::optional<std::uint32_t> cpu;
    std::optional<std::uint64_t> tasks;
    bool clear;
  };
  // 18446744073709551615 is the largest uint64 and is kept as tasks_max; 4294967295 is the largest
  // uint32 and is kept as cpu_quota_percent, while 4294967296 does not fit and is dropped. -1,
  // 2.0, a quoted "50" and a numeric memory_max are all dropped. A clear given as "yes" is not a
  // boolean, so clear stays false.
  const Case cases[] = {
      {R"({"memory_max":"8G"})", "8G", {}, {}, false},
      {R"({"memory_max":"512m","cpu_quota_percent":0,"tasks_max":18446744073709551615})", "512m", 0u,
       18446744073709551615ull, false},
      {R"({"cpu_quota_percent":250,"other":1})", {}, 250u, {}, false},
      {R"({"cpu_quota_percent":4294967295})", {}, 4294967295u, {}, false},
      {R"({"clear":true,"tasks_max":5})", {}, {}, 5u, true},
      {R"({"clear":true,"cpu_quota_percent":4294967296,"tasks_max":-1})", {}, {}, {}, true},
      {R"({"clear":true,"memory_max":8,"cpu_quota_percent":"50","tasks_max":2.0})", {}, {}, {}, true},
      {R"({"clear":"yes","memory_max":"1048576"})", "1048576", {}, {}, false},
  };
  for (const Case& c : cases) {
    auto patch = parse_limits_body(c.body);
    // Every body here parses, even those whose members are all dropped; rejecting a patch that
    // names nothing is left to the routes.
    ASSERT_TRUE(patch.ok()) << c.body << ": " << patch.error().message;
    EXPECT_EQ(patch->memory_max, c.memory) << c.body;
    EXPECT_EQ(patch->cpu_quota_percent, c.cpu) << c.body;
    EXPECT_EQ(patch->tasks_max, c.tasks) << c.body;
    EXPECT_EQ(patch->clear, c.clear) << c.body;
  }
}

TEST(LimitsRoutes, DefaultSlotKeepsTheLastRequest) {
  install_test_logger();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // kNothing covers wrong kinds ("50", 1.5, -5), clear:false and a non-object array. memory_max
  // text is checked even beside clear:true. Bodies that are not JSON at all get the parser's
  // message, and only the "512m" body is queued.
  const Case cases[] = {
      {"{}", 400, kNothing},
      {R"({"cpu_quota_percent":"50"})", 400, kNothing},
      {R"({"cpu_quota_percent":1.5})", 400, kNothing},
      {R"({"cpu_quota_percent":-5})", 400, kNothing},
      {R"({"clear":false})", 400, kNothing},
      {"[1,2]", 400, kNothing},
      {R"({"memory_max":"8GB"})", 400, kBadMemory},
      {R"({"memory_max":""})", 400, kBadMemory},
      {R"({"clear":true,"memory_max":"lots"})", 400, kBadMemory},
      {"", 400, invalid_json_answer("")},
      {"{\"memory_max\":", 400, invalid_json_answer("{\"memory_max\":")},
      {R"({"memory_max":"512m"})", 200, R"({"queued":"default-limits"})"},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    api::ResponseWriter w;
    route_post_default_limits(w, state, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    const auto slot = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.default_limits_request; });
    // The slot is filled only when the answer is 200.
    EXPECT_EQ(slot.has_value(), c.status == 200) << c.body;
  }

  daemon_state::SharedState state;
  // Both posts go to one state: the slot holds a single request, so the second replaces the first
  // and tasks_max reads 2.
  for (const char* body : {R"({"tasks_max":1})", R"({"tasks_max":2})"}) {
    api::ResponseWriter w;
    route_post_default_limits(w, state, body);
  }
  const auto slot = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.default_limits_request; });
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->tasks_max, 2u);
}

TEST(LimitsRoutes, PerTabChecksThePathThenTheBodyThenTheTab) {
  install_test_logger();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
    const char* queued_id;
  };
  // "/tabs/limits" answers "missing tab id" even with a non-JSON body, so the path is checked
  // first. "/tabs/7/limits" with "{}" answers 400, not 404, so the body is checked before the tab.
  // "/tabs//limits" is "tab not found", not "missing tab id". "+2" resolves to index 2, id-c.
  const Case cases[] = {
      {"/tabs/limits", R"({"tasks_max":1})", 404, R"({"error":"missing tab id"})", nullptr},
      {"/tabs/limits", "not json", 404, R"({"error":"missing tab id"})", nullptr},
      {"/tabs/7/limits", R"({"tasks_max":1})", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/7/limits", "{}", 400, kNothing, nullptr},
      {"/tabs//limits", R"({"tasks_max":1})", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/by-id/nope/limits", R"({"tasks_max":1})", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/1/limits", R"({"memory_max":"8X"})", 400, kBadMemory, nullptr},
      {"/tabs/1/limits", R"({"tasks_max":1})", 200, R"({"queued":"limits"})", "id-b"},
      {"/tabs/+2/limits", R"({"clear":true})", 200, R"({"queued":"limits"})", "id-c"},
      {"/tabs/by-id/id-a/limits", R"({"cpu_quota_percent":0})", 200, R"({"queued":"limits"})", "id-a"},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    // Three tabs, so indexes 0 to 2 map to id-a to id-c, and 7 is out of range.
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b"), snapshot("id-c", "c")});
    api::ResponseWriter w;
    route_post_limits(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    const auto queue = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.limits_requests; });
    if (c.queued_id) {
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_EQ(queue[0].tab_id, c.queued_id);
    } else {
      EXPECT_TRUE(queue.empty()) << c.path;
    }
  }
}

}  // namespace
}  // namespace quorvane::api_routes
