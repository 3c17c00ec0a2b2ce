/*
 * Tests the environment routes and their helpers. env_map_entries masks every value that is not a
 * plain switch word. parse_env_update keeps only string entries and fails only on JSON that does
 * not parse. The global and per-tab POST routes queue an EnvRequest in the shared state, or refuse
 * with 400 when the result could not be passed to a program. The GET routes answer the stored map
 * masked. Each test builds its own SharedState, publishes fixture tabs into it where needed, and
 * reads back what was queued through taken().
 */
#include "api_routes/route_env.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Builds the expected 400 body from the parser's own error message, so these tests do not depend
// on the wording of parse_json_value's errors.
std::string invalid_json_answer(std::string_view body) {
  return R"({"error":"invalid JSON body: )" + model::parse_json_value(body).error().message + "\"}";
}

// Returns a copy of the queued env requests, taken inside the state's with() call, because the
// lambda's deduced return type is a value and not a reference.
std::vector<daemon_state::EnvRequest> taken(daemon_state::SharedState& state) {
  return state.data().with([](daemon_state::SharedStateData& d) { return d.requests.env_requests; });
}

// Values that are exactly true, false, 0 or 1, in any letter case, stay readable. Everything else
// becomes six asterisks, including the empty value, "00", "true " with a trailing blank, "yes" and
// "tru".
TEST(EnvValues, OnlySwitchValuesStayReadable) {
  const EnvMap in{{"A", "TRUE"}, {"B", "0"},     {"C", ""},      {"D", "a sentence"}, {"E", "1"},
                  {"F", "fAlSe"}, {"G", "00"},   {"H", "true "}, {"I", "yes"},        {"J", "tru"}};
  const EnvMap want{{"A", "TRUE"},   {"B", "0"},      {"C", "******"}, {"D", "******"}, {"E", "1"},
                    {"F", "fAlSe"},  {"G", "******"}, {"H", "******"}, {"I", "******"}, {"J", "******"}};
  EXPECT_EQ(env_map_entries(in), want);
}

// Non-string set values and non-string unset entries are dropped without error. Empty keys and
// keys holding '=' are kept, and unset keeps duplicates in their order. Any other top-level shape,
// such as an array, a string, an object without set or unset, or a set given as an array, still
// parses and yields an empty change.
TEST(EnvValues, UpdateTakesStringsOnlyAndEmptiesOtherShapes) {
  struct Case {
    std::string body;
    EnvMap set;
    std::vector<std::string> unset;
  };
  const Case cases[] = {
      {R"({"set":{"X":"1","Y":2,"Z":null},"unset":["W",5]})", {{"X", "1"}}, {"W"}},
      {R"({"set":{"B":"x","A":1},"unset":[2,"C"]})", {{"B", "x"}}, {"C"}},
      {R"({"set":{"":"v","a=b":"w"},"unset":["A","","A"]})", {{"", "v"}, {"a=b", "w"}}, {"A", "", "A"}},
      {R"([{"set":{"A":"1"}}])", {}, {}},
      {R"({"set":["A"],"unset":{"A":1}})", {}, {}},
      {R"({"other":1})", {}, {}},
      {"{}", {}, {}},
      {"\"text\"", {}, {}},
  };
  for (const Case& c : cases) {
    auto u = parse_env_update(c.body);
    ASSERT_TRUE(u.ok()) << c.body;
    EXPECT_EQ(u->set, c.set) << c.body;
    EXPECT_EQ(u->unset, c.unset) << c.body;
  }
  // Only text that does not parse as JSON fails: the empty body, plain words and a truncated
  // object. The message is the parser's, prefixed with "invalid JSON body: ".
  for (std::string_view bad : {"", "not json", "{\"set\":"}) {
    auto u = parse_env_update(bad);
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().message, "invalid JSON body: " + model::parse_json_value(bad).error().message);
  }
}

TEST(EnvRoutes, GlobalPostQueuesWithoutTabAndGetMasks) {
  install_test_logger();
  daemon_state::SharedState state;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"set":{"A":"TRUE","D":"a b"},"unset":["X"]})", 200, R"({"queued":"env"})"},
      {"{}", 200, R"({"queued":"env"})"},
      {"", 400, invalid_json_answer("")},
      {"not json", 400, invalid_json_answer("not json")},
  };
  // All cases share one state, so the queue collects every accepted body. The two bodies that do
  // not parse add nothing.
  for (const Case& c : cases) {
    api::ResponseWriter w;
    route_post_global_env(w, state, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  const auto q = taken(state);
  // The count is 2 because "{}" is queued too, as a change with nothing to set or unset. A global
  // request carries no tab_id.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_FALSE(q[0].tab_id.has_value());
  EXPECT_EQ(q[0].set, (EnvMap{{"A", "TRUE"}, {"D", "a b"}}));
  EXPECT_EQ(q[0].unset, std::vector<std::string>{"X"});
  EXPECT_TRUE(q[1].set.empty() && q[1].unset.empty());

  api::ResponseWriter w;
  // The route reads the global map through the callable it is given. The expected body lists the
  // keys sorted (DEBUG, EMPTY, FLAG, TOKEN), and the empty value is masked like the token.
  route_get_global_env(w, [] { return EnvMap{{"TOKEN", "abc"}, {"DEBUG", "1"}, {"FLAG", "True"}, {"EMPTY", ""}}; });
  const Response r = parse(w);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"DEBUG":"1","EMPTY":"******","FLAG":"True","TOKEN":"******"})");
}

// The tab key is resolved before the body is parsed. "/tabs/9/env" with an unparsable body answers
// 404, while "/tabs/1/env" with the same body answers 400. "+0" resolves to index 0 (id-a). An
// empty by-id segment is "tab not found", and a path with no key segment at all is "missing tab
// id".
TEST(EnvRoutes, PerTabResolvesTheKeyBeforeLookingAtTheBody) {
  install_test_logger();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
    const char* queued_id;
  };
  const Case cases[] = {
      {"/tabs/env", R"({"set":{"A":"1"}})", 404, R"({"error":"missing tab id"})", nullptr},
      {"/tabs/9/env", "not json", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/by-id//env", "{}", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/by-id/nope/env", "{}", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/1/env", "not json", 400, invalid_json_answer("not json"), nullptr},
      {"/tabs/1/env", R"({"set":{"A":"1"}})", 200, R"({"queued":"env"})", "id-b"},
      {"/tabs/+0/env", "{}", 200, R"({"queued":"env"})", "id-a"},
      {"/tabs/by-id/id-b/env", R"({"unset":["A"]})", 200, R"({"queued":"env"})", "id-b"},
  };
  for (const Case& c : cases) {
    // A fresh state per case means the queue holds at most this case's single request.
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    api::ResponseWriter w;
    route_post_tab_env(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
    const auto q = taken(state);
    if (c.queued_id) {
      ASSERT_EQ(q.size(), 1u) << c.path;
      EXPECT_EQ(q[0].tab_id, std::optional<std::string>(c.queued_id)) << c.path;
    } else {
      EXPECT_TRUE(q.empty()) << c.path;
    }
  }
}

// Joins keys and values into JSON without escaping, so the tests pass only plain letters. An empty
// set and unset give {"set":{},"unset":[]}.
std::string set_body(const EnvMap& set, const std::vector<std::string>& unset = {}) {
  std::string body = R"({"set":{)";
  bool first = true;
  for (const auto& [k, v] : set) {
    if (!first) body += ",";
    body += "\"" + k + "\":\"" + v + "\"";
    first = false;
  }
  body += R"(},"unset":[)";
  first = true;
  for (const auto& k : unset) {
    if (!first) body += ",";
    body += "\"" + k + "\"";
    first = false;
  }
  return body + "]}";
}

// What no program could be started with is refused with 400 and never
// queued, on both routes: one NAME=VALUE string over 128 KiB, or a map over
// 512 KiB (counted with what is stored and what is already queued for it).
// A change that shrinks a map already too large is taken.
TEST(EnvRoutes, VariablesNoProgramCanTakeAreRefusedOnBothRoutes) {
  install_test_logger();
  // Each V0..V5 string "Vi=" plus 100000 bytes fits the string bound. Six of them total 600072 = 6
  // × 100012 counted bytes, which is over 524288.
  const std::string k100(100000, 'v');
  EnvMap many;  // 6 x 100 KB: each string fits, the map does not
  for (int i = 0; i < 6; ++i) many["V" + std::to_string(i)] = k100;
  // The five entries plus one new V5 reach the same total as many. This shows the bound is checked
  // on the merged result, whether the five come from the stored map or from a queued change.
  EnvMap five(many);
  five.erase("V5");
  struct Case {
    const char* what;
    EnvMap stored;         // the global map, or the tab's own
    EnvMap already_queued; // one earlier change to the same map
    std::string body;
    std::string error;     // empty: queued
  };
  // The string count is name + '=' + value + 1. BIG with 200000 bytes gives 3 + 1 + 200000 + 1 =
  // 200005. AB with 131069 bytes gives 131073, one past 131072, while 131068 bytes lands exactly
  // on 131072 and is accepted. Setting and unsetting BIG in one change is accepted, so BIG is not
  // counted in the checked result.
  const Case cases[] = {
      {"200,000-byte value", {}, {}, set_body({{"BIG", std::string(200000, 'x')}}),
       "environment variable BIG is too long: NAME=VALUE takes 200005 bytes, at most 131072"},
      {"one byte past the string bound", {}, {}, set_body({{"AB", std::string(131069, 'x')}}),
       "environment variable AB is too long: NAME=VALUE takes 131073 bytes, at most 131072"},
      {"exactly the string bound", {}, {}, set_body({{"AB", std::string(131068, 'x')}}), ""},
      {"set and unset in one change", {}, {}, set_body({{"BIG", std::string(200000, 'x')}}, {"BIG"}), ""},
      {"many values", {}, {}, set_body(many),
       "environment too large: {which} would take 600072 bytes, at most 524288"},
      {"with the stored map", five, {}, set_body({{"V5", k100}}),
       "environment too large: {which} would take 600072 bytes, at most 524288"},
      {"with a queued change", {}, five, set_body({{"V5", k100}}),
       "environment too large: {which} would take 600072 bytes, at most 524288"},
      {"shrinking a map too large", many, {}, set_body({}, {"V0"}), ""},
      {"replacing a value in a map too large", many, {}, set_body({{"V0", "small"}}), ""},
  };
  // Every case runs against both routes. The global route is given the stored map through its
  // callable, and the tab route finds it as tab_env on id-a.
  for (bool global : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (global ? " (global)" : " (tab)"));
      daemon_state::SharedState state;
      auto a = snapshot("id-a", "a");
      if (!global) a.tab_env = c.stored;
      publish(state, {a});
      // Seeds one pending change for the same target, with no tab_id for the global map and id-a
      // for the tab, so its entries count toward the bound.
      if (!c.already_queued.empty()) {
        state.data().with([&](daemon_state::SharedStateData& d) {
          daemon_state::EnvRequest r;
          if (!global) r.tab_id = "id-a";
          r.set = c.already_queued;
          d.requests.env_requests.push_back(r);
        });
      }
      // Counting before the call keeps the queue checks relative to the seeded entry.
      const std::size_t queued_before = taken(state).size();
      api::ResponseWriter w;
      if (global) {
        route_post_global_env(w, state, c.body, [&] { return c.stored; });
      } else {
        route_post_tab_env(w, state, "/tabs/0/env", c.body);
      }
      const Response r = parse(w);
      std::string error = c.error;
      // 7 is the length of "{which}", which is replaced by each route's own wording for the map it
      // checks.
      if (auto at = error.find("{which}"); at != std::string::npos) {
        error.replace(at, 7, global ? "the global variables" : "the tab's own variables");
      }
      if (error.empty()) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(taken(state).size(), queued_before + 1);
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":")" + error + "\"}");
        EXPECT_EQ(taken(state).size(), queued_before);
      }
    }
  }
}

// The GET answers the tab's own tab_env masked. A tab with no map of its own answers "{}". An
// index past the two published tabs is 404 "tab not found", and a path with no key segment is
// "missing tab id".
TEST(EnvRoutes, PerTabGetShowsTheTabsOwnMapMasked) {
  install_test_logger();
  daemon_state::SharedState state;
  auto a = snapshot("id-a", "a");
  a.tab_env = {{"K", "secret"}, {"V", "false"}};
  publish(state, {a, snapshot("id-b", "b")});
  struct Case {
    const char* path;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"/tabs/0/env", 200, R"({"K":"******","V":"false"})"},
      {"/tabs/by-id/id-a/env", 200, R"({"K":"******","V":"false"})"},
      {"/tabs/1/env", 200, "{}"},
      {"/tabs/2/env", 404, R"({"error":"tab not found"})"},
      {"/tabs/env", 404, R"({"error":"missing tab id"})"},
  };
  for (const Case& c : cases) {
    api::ResponseWriter w;
    route_get_tab_env(w, state, c.path);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
}

}  // namespace
}  // namespace quorvane::api_routes
