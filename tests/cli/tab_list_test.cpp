// Tab list reading and tab key resolution.
#include "cli/tab_list.h"

#include <gtest/gtest.h>

#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

// Wraps the array in a /tabs reply body and parses it; on failure it flags the test and returns an
// empty list so the cases still run.
TabList list_of(const std::string& json) {
  auto tabs = tab_list_from_body(testing::tabs_body(json));
  EXPECT_TRUE(tabs.ok());
  return tabs.ok() ? *tabs : TabList{};
}

constexpr const char* kUuid = "3f2a0c4e-1111-4222-8333-444455556666";

TEST(ResolveTab, TableOfKeys) {
  // Entries cover a numeric name, a duplicated name, an id that looks like a negative number, an
  // element that is not an object, a tab with no name, a name too long to be a number and a name
  // with a trailing space.
  const TabList tabs = list_of(std::string(R"([
    {"index":0,"id":")") + kUuid + R"(","name":"2"},
    {"index":1,"id":"id-1","name":"build"},
    {"index":3,"id":"id-3","name":"web"},
    {"index":4,"id":"id-4","name":"build"},
    {"index":5,"id":"-2","name":"minus"},
    "not an object",
    {"index":6,"id":"id-6"},
    {"index":7,"id":"id-7","name":"1234567890123456789012345"},
    {"index":8,"id":"id-8","name":"web "}
  ])");
  struct Case {
    std::string key;
    std::string want;  // "index/id" or "!error"
  };
  // Keys that read as a whole non-negative number, with an optional + or leading zeros, select by
  // index only, so the tab named 2 is reached only as "2" never; "-2" and the 25-digit key are not
  // numbers and match an id or a name exactly, case and spaces included.
  const std::vector<Case> cases = {
      {"0", std::string("0/") + kUuid},
      {"3", "3/id-3"},
      {"+3", "3/id-3"},
      {"03", "3/id-3"},
      {"2", "!no tab matches 2"},  // a tab named 2 is never reached by number
      {"-2", "5/-2"},
      {"+", "!no tab matches +"},
      {"", "6/id-6"},  // the tab without a name counts as named ""
      {kUuid, std::string("0/") + kUuid},
      {"3F2A0C4E-1111-4222-8333-444455556666", "!no tab matches 3F2A0C4E-1111-4222-8333-444455556666"},
      {"web", "3/id-3"},
      {"web ", "8/id-8"},
      {"1234567890123456789012345", "7/id-7"},
      {"18446744073709551615", "!no tab matches 18446744073709551615"},
      {"build", "!2 tabs are named build — use an index: 1, 4"},
      {"nothing", "!no tab matches nothing"},
  };
  // A want beginning with ! is the expected error message; any other want is the matched index and
  // id joined by /.
  for (const auto& c : cases) {
    auto r = resolve_tab_in(tabs, c.key);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().message, c.want.substr(1)) << c.key;
    } else {
      ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().message;
      EXPECT_EQ(std::to_string(r->index) + "/" + r->id, c.want) << c.key;
    }
  }
}

// The second tab has no index and shows as ? in the list, which keeps the tabs' order.
TEST(ResolveTab, AmbiguityListsMissingIndexesAsQuestionMarks) {
  const TabList tabs = list_of(R"([{"index":1,"id":"a","name":"x"},{"id":"b","name":"x"},
                                   {"index":5,"id":"c","name":"x"}])");
  auto r = resolve_tab_in(tabs, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "3 tabs are named x — use an index: 1, ?, 5");
}

TEST(ResolveTab, EmptyKeyWithoutUnnamedTabMatchesNothing) {
  auto r = resolve_tab_in(list_of(R"([{"index":0,"id":"a","name":"n"}])"), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no tab matches ");
}

// A found tab needs a non-negative whole index and a string id; key 2 reaches the noid tab by
// index and still fails on its id.
TEST(ResolveTab, FoundTabNeedsIndexAndId) {
  const TabList tabs = list_of(R"([{"index":-1,"id":"a","name":"neg"},{"index":1.5,"id":"b","name":"frac"},
                                   {"index":2,"name":"noid"},{"index":3,"id":7,"name":"numid"}])");
  EXPECT_EQ(resolve_tab_in(tabs, "neg").error().message, "tab missing index");
  EXPECT_EQ(resolve_tab_in(tabs, "frac").error().message, "tab missing index");
  EXPECT_EQ(resolve_tab_in(tabs, "noid").error().message, "tab missing id");
  EXPECT_EQ(resolve_tab_in(tabs, "2").error().message, "tab missing id");
  EXPECT_EQ(resolve_tab_in(tabs, "numid").error().message, "tab missing id");
}

// A body that is not an object with a tabs array parses as an empty list rather than an error.
TEST(TabListBody, OtherShapesGiveAnEmptyList) {
  for (const char* body : {"{}", "[]", "{\"tabs\":{}}", "{\"tabs\":null}", "42"}) {
    auto tabs = tab_list_from_body(body);
    ASSERT_TRUE(tabs.ok()) << body;
    EXPECT_TRUE(tabs->empty()) << body;
    EXPECT_EQ(resolve_tab_in(*tabs, "0").error().message, "no tab matches 0");
  }
}

// The message is the route prefix followed by the parser's own detail, which the size check
// requires to be non-empty.
TEST(TabListBody, InvalidJsonIsAParseError) {
  auto tabs = tab_list_from_body("<html>");
  ASSERT_FALSE(tabs.ok());
  EXPECT_EQ(tabs.error().message.rfind("parse /tabs: ", 0), 0u) << tabs.error().message;
  EXPECT_GT(tabs.error().message.size(), std::string("parse /tabs: ").size());
}

// Each resolve_tab_id call issues its own GET /tabs with the bearer token, so two resolutions make
// two requests.
TEST(FetchTabList, ReadsGetTabsOncePerCall) {
  FakeDaemon d([](const FakeRequest&) {
    return FakeReply{200, testing::tabs_body(R"([{"index":0,"id":"a","name":"one"}])")};
  });
  const LocalApi api{d.url(), "tok"};
  auto r = resolve_tab_id(api, "one");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "a");
  ASSERT_TRUE(resolve_tab_id(api, "0").ok());
  const auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.target, "/tabs");
    EXPECT_EQ(q.headers.at("authorization"), "Bearer tok");
  }
}

// An HTTP failure is reported as the route plus the status; a 200 with a body that is not JSON
// fails with the parse prefix instead.
TEST(FetchTabList, FailuresNameTheRoute) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{401, "{\"error\":\"unauthorized\"}"}; });
  auto tabs = fetch_tab_list(LocalApi{d.url(), "old"});
  ASSERT_FALSE(tabs.ok());
  EXPECT_EQ(tabs.error().message, "GET /tabs: http status: 401");
  d.set_handler([](const FakeRequest&) { return FakeReply{200, "not json"}; });
  auto bad = resolve_tab_id(LocalApi{d.url(), "t"}, "0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("parse /tabs: ", 0), 0u);
}

}  // namespace
}  // namespace quorvane::cli
