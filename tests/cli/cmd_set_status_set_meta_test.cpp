// `set-status` and `set-meta` against a fake daemon.
#include "cli/cmd_set_status_set_meta.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "cli/client_handlers.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;

using Words = std::vector<std::string>;

// Accepts every request with 200, for the cases that check only what was sent.
FakeReply ok(const FakeRequest&) { return FakeReply{200, R"({"ok":true})"}; }

// No discoverable API: neither the environment pair nor any token file.
struct NoApi {
  ScopedEnv url{"QUORVANE_API_URL", nullptr};
  ScopedEnv token{"QUORVANE_API_TOKEN", nullptr};
  ScopedEnv state{"XDG_STATE_HOME", "/nonexistent/qv-state"};
};

// Body keys are sorted by bytes: agentKind, daemon, label, planMode, sessionId, state. "sessionId"
// sorts before "state" because 'e' < 't'. --no-plan and --plan set planMode to false and true. A
// quote and newline in the label are escaped. The tab id comes from _TAB_ID, and a successful post
// prints nothing.
TEST(SetStatus, BodiesInByteOrder) {
  const struct {
    Words words;
    std::string body;
  } cases[] = {
      {{"idle", "--label", "done", "--kind", "claude"}, R"({"agentKind":"claude","label":"done","state":"idle"})"},
      {{"waiting", "--no-plan"}, R"({"planMode":false,"state":"waiting"})"},
      {{"thinking", "--plan", "--daemon", "--session", "s1"},
       R"({"daemon":true,"planMode":true,"sessionId":"s1","state":"thinking"})"},
      {{"thinking", "--label", "q\"\n"}, R"({"label":"q\"\n","state":"thinking"})"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", "t/1 x");
    auto r = capture([&] { return cmd_set_status(c.words); });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The id is one percent-encoded path segment.
    EXPECT_EQ(reqs[0].target, "/tabs/by-id/t%2F1%20x/status");
    EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Outside a tab, or with no API to reach, the command exits 0 silently, so callers are never
// disturbed.
TEST(SetStatus, QuietOutsideATabOrWithoutDaemon) {
  {
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", nullptr);
    auto r = capture([] { return cmd_set_status(Words{"thinking"}); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(d.requests().empty());
  }
  {
    NoApi none;
    ScopedEnv tab("_TAB_ID", "id-1");
    auto r = capture([] { return cmd_set_status(Words{"thinking"}); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  {
    // An empty id is still sent.
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", "");
    auto r = capture([] { return cmd_set_status(Words{"error"}); });
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(d.requests().size(), 1u);
    EXPECT_EQ(d.requests()[0].target, "/tabs/by-id//status");
  }
}

// A 400 gives exit 1, and the message names the method, the path and the status but not the
// daemon's error text. Passing both --plan and --no-plan gives exit 2, and --help gives 0. Neither
// reaches the daemon, so one request is counted.
TEST(SetStatus, RefusalAndUsage) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{400, R"({"error":"invalid state"})"}; });
  ApiEnv env(d.url(), "tok");
  ScopedEnv tab("_TAB_ID", "id-1");
  auto r = capture([] { return cmd_set_status(Words{"bogus"}); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quorvane set-status: POST /tabs/by-id/id-1/status: http status: 400\n");
  r = capture([] { return cmd_set_status(Words{"waiting", "--plan", "--no-plan"}); });
  EXPECT_EQ(r.code, 2);
  r = capture([] { return cmd_set_status(Words{"--help"}); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.requests().size(), 1u);
}

// The key is lowercased ("Role" becomes "role") and the remaining words are joined with single
// spaces. --clear before the key sends null, while after the key it is plain value text. --tab
// overrides _TAB_ID and is percent-encoded as one segment.
TEST(SetMeta, SendsNormalisedKeyAndJoinedValue) {
  const struct {
    Words words;
    const char* tab_env;
    std::string target;
    std::string body;
    std::string out;
  } cases[] = {
      {{"Role", "Reviewer", "Lead"}, "id-1", "/tabs/by-id/id-1/meta", R"({"key":"role","value":"Reviewer Lead"})",
       "\xE2\x9C\x93 meta role set\n"},
      {{"--clear", "role"}, "id-1", "/tabs/by-id/id-1/meta", R"({"key":"role","value":null})",
       "\xE2\x9C\x93 meta role cleared\n"},
      {{"role", "--clear"}, "id-1", "/tabs/by-id/id-1/meta", R"({"key":"role","value":"--clear"})",
       "\xE2\x9C\x93 meta role set\n"},
      {{"--tab", "a/b", "k", "v"}, nullptr, "/tabs/by-id/a%2Fb/meta", R"({"key":"k","value":"v"})",
       "\xE2\x9C\x93 meta k set\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", c.tab_env);
    auto r = capture([&] { return set_meta::run(c.words); });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Each refusal happens before any request. A key of 33 characters exceeds the 32 limit, and "Bad
// Key!" fails the character check. An explicit empty --tab is refused even though _TAB_ID is set.
// With the API present, a missing or empty _TAB_ID gives exit 1.
TEST(SetMeta, RefusalsSendNothing) {
  const struct {
    Words words;
    const char* tab_env;
    int code;
    std::string err;
  } cases[] = {
      {{}, "id-1", 2, "set-meta: expected <key> (see --help)\n"},
      {{"role"}, "id-1", 2, "set-meta: nothing to set \xE2\x80\x94 pass a value, or --clear to remove the key\n"},
      {{std::string(33, 'k'), "v"}, "id-1", 2, "set-meta: meta key must be 1..=32 chars\n"},
      {{"Bad Key!", "v"}, "id-1", 2, "set-meta: meta key allows only [a-z0-9_-]\n"},
      {{"--tab", "", "k", "v"}, "id-1", 1,
       "set-meta: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n"},
      {{"k", "v"}, nullptr, 1, "set-meta: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n"},
      {{"k", "v"}, "", 1, "set-meta: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", c.tab_env);
    auto r = capture([&] { return set_meta::run(c.words); });
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(d.requests().empty());
  }
}

// Without an API the command exits 0 silently. A 404 gives exit 1, and the message carries only
// the status.
TEST(SetMeta, NoDaemonIsQuietAndAFailedPostIsReported) {
  {
    NoApi none;
    ScopedEnv tab("_TAB_ID", nullptr);
    auto r = capture([] { return set_meta::run(Words{"k", "v"}); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  FakeDaemon d([](const FakeRequest&) { return FakeReply{404, R"({"error":"tab not found"})"}; });
  ApiEnv env(d.url(), "tok");
  ScopedEnv tab("_TAB_ID", "id-9");
  auto r = capture([] { return set_meta::run(Words{"k", "v"}); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "set-meta: POST /tabs/by-id/id-9/meta: http status: 404\n");
}

}  // namespace
}  // namespace quorvane::cli
