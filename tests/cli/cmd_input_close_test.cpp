// `input` and `close` against a fake daemon.
#include "cli/cmd_input_close.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "capture.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

using Words = std::vector<std::string>;

// Indices 0, 2 and 3 with no 1 make a number resolve by the index field, not by position in the
// list.
const std::string kTabs = testing::tabs_body(
    R"([{"index":0,"id":"id-0","name":"zero"},{"index":2,"id":"id-2","name":"two"},
        {"index":3,"id":"id-3","name":"three"}])");

// GET /tabs gets the tab list, and any other request gets 200 with an empty object.
FakeReply answer_tabs(const FakeRequest& r) {
  if (r.method == "GET" && r.target == "/tabs") return FakeReply{200, kTabs};
  return FakeReply{200, "{}"};
}

// Sets, or with null unsets, the tab id variable for the object's lifetime. The destructor puts
// back the earlier value, or removes the variable if it was unset before.
class TabIdEnv {
 public:
  explicit TabIdEnv(const char* value) {
    if (const char* v = std::getenv(kTabIdEnv)) saved_ = v;
    if (value) ::setenv(kTabIdEnv, value, 1);
    else ::unsetenv(kTabIdEnv);
  }
  ~TabIdEnv() {
    if (saved_) ::setenv(kTabIdEnv, saved_->c_str(), 1);
    else ::unsetenv(kTabIdEnv);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UnescapeInput, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ls\\n", "ls\n"},       {"C:\\temp", "C:\temp"}, {"a\\x41", "a\\x41"}, {"end\\", "end\\"},
      {"\\\\n", "\\n"},        {"\\r\\t", "\r\t"},      {"", ""},           {"\xc3\xa9", "\xc3\xa9"},
      {"\\\xc3\xa9", "\\\xc3\xa9"}, {"a\\\\", "a\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_input(c.in), c.out) << c.in;
}

// The first request reads /tabs to resolve the key. The second POSTs the unescaped bytes ("ls\\n"
// becomes 3 bytes) to the index route, as an octet stream with the bearer token.
TEST(CmdInput, PostsTheUnescapedBytesToTheTabIndex) {
  FakeDaemon d(answer_tabs);
  ApiEnv env(d.url(), "tok");
  const Words w{"2", "ls\\n"};
  auto c = capture([&] { return cmd_input(w); });
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "sent 3 bytes to tab 2\n");
  EXPECT_EQ(c.err, "");
  const auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/tabs/2/input");
  EXPECT_EQ(reqs[1].body, "ls\n");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].headers.at("authorization"), "Bearer tok");
}

TEST(CmdInput, CountsBytesAndAcceptsNamesAndEmptyText) {
  FakeDaemon d(answer_tabs);
  ApiEnv env(d.url(), "tok");
  struct Case {
    Words words;
    std::string out;
  };
  // The count is in bytes, so the two-byte character sends 2. "a\\x41" stays 5 bytes. "+02"
  // resolves as index 2 and "id-0" as a uuid. Empty text still posts 0 bytes, and a third word is
  // ignored.
  for (const auto& k : {Case{{"three", "\xc3\xa9"}, "sent 2 bytes to tab 3\n"},
                        Case{{"id-0", ""}, "sent 0 bytes to tab 0\n"},
                        Case{{"+02", "a\\x41", "ignored"}, "sent 5 bytes to tab 2\n"}}) {
    auto c = capture([&] { return cmd_input(k.words); });
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out, k.out);
  }
}

TEST(CmdInput, Failures) {
  FakeDaemon d([](const FakeRequest& r) {
    if (r.target == "/tabs") return FakeReply{200, kTabs};
    return FakeReply{403, "{\"error\":\"tab is locked\"}"};
  });
  ApiEnv env(d.url(), "tok");
  struct Case {
    Words words;
    int code;
    std::string err;
  };
  // Usage errors exit 2 before any request is made. A 403 reports the status. "two " with its
  // trailing space does not match the name "two", and index 9 is not in the list.
  const std::vector<Case> cases = {
      {{"2"},
       2,
       "usage: quorvane-headless input <tab-index-or-uuid> <text>\n"
       "  newline NOT appended — pass \\n explicitly to run a command\n"},
      {{}, 2,
       "usage: quorvane-headless input <tab-index-or-uuid> <text>\n"
       "  newline NOT appended — pass \\n explicitly to run a command\n"},
      {{"2", "x"}, 1, "input: http status: 403\n"},
      {{"two ", "x"}, 1, "input: no tab matches two \n"},
      {{"9", "x"}, 1, "input: no tab matches 9\n"},
  };
  for (const auto& k : cases) {
    const std::size_t before = d.requests().size();
    auto c = capture([&] { return cmd_input(k.words); });
    EXPECT_EQ(c.code, k.code);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, k.err);
    if (k.code == 2) {
      EXPECT_EQ(d.requests().size(), before);
    }
  }
}

// With the API variables unset and XDG_STATE_HOME a fresh empty directory, token discovery fails.
// The error lists the two service paths, then the state-home path. The test is skipped when a
// service token exists, because discovery would then succeed.
TEST(CmdInput, WithoutAnyTokenNamesTheCandidates) {
  if (std::filesystem::exists("/var/lib/quorvane/api.token") ||
      std::filesystem::exists("/var/lib/quorvane/.local/state/quorvane/api.token")) {
    GTEST_SKIP() << "a service token exists on this host";
  }
  char dir[] = "/tmp/qv-input-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const char* old_state = std::getenv("XDG_STATE_HOME");
  std::optional<std::string> saved = old_state ? std::optional<std::string>(old_state) : std::nullopt;
  ::setenv("XDG_STATE_HOME", dir, 1);
  {
    // The inner scope ends ApiEnv's lifetime before XDG_STATE_HOME is restored below.
    ApiEnv env("x", "y");
    ::unsetenv("QUORVANE_API_URL");
    ::unsetenv("QUORVANE_API_TOKEN");
    const Words w{"0", "x"};
    auto c = capture([&] { return cmd_input(w); });
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.err, std::string("input: no api.token found (tried env vars + "
                                 "/var/lib/quorvane/.local/state/quorvane/api.token, "
                                 "/var/lib/quorvane/api.token, ") +
                         dir + "/quorvane/api.token)\n");
  }
  if (saved) ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(dir);
}

// The key comes from the argument, trimmed (" 3 "), or else from the tab id variable matched as a
// uuid. An argument wins over the variable ("zero" closes tab 0 while id-2 is set). Each close
// reads /tabs and then DELETEs the index route with an empty body.
TEST(CmdClose, KeyFromArgumentOrTabIdEnvironment) {
  FakeDaemon d(answer_tabs);
  ApiEnv env(d.url(), "tok");
  struct Case {
    const char* tab_id_env;
    Words words;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"id-2", {}, "closed tab 2\n"},
      {nullptr, {" 3 "}, "closed tab 3\n"},
      {"id-2", {"zero"}, "closed tab 0\n"},
  };
  for (const auto& k : cases) {
    TabIdEnv tab_env(k.tab_id_env);
    const std::size_t before = d.requests().size();
    auto c = capture([&] { return cmd_close(k.words); });
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out, k.out);
    const auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs.back().method, "DELETE");
    // "closed tab " is 11 characters, so substr(11, 1) is the single-digit index that the DELETE
    // route must name.
    EXPECT_EQ(reqs.back().target, "/tabs/" + k.out.substr(11, 1));
    EXPECT_EQ(reqs.back().body, "");
  }
}

TEST(CmdClose, UsageWithoutAKeyAndRequestFailures) {
  FakeDaemon d([](const FakeRequest& r) {
    if (r.target == "/tabs") return FakeReply{200, kTabs};
    return FakeReply{500, "{}"};
  });
  ApiEnv env(d.url(), "tok");
  const std::string usage =
      "usage: quorvane close <tab-name|index|uuid>\n"
      "  with no argument, closes the current tab ($_TAB_ID) — but it is unset here\n";
  struct Case {
    const char* tab_id_env;
    Words words;
    int code;
    std::string err;
  };
  // A blank tab id variable counts as unset. A blank argument is a usage error even when the
  // variable is set, so it does not fall back. A failed DELETE names its method and path with the
  // status.
  const std::vector<Case> cases = {
      {nullptr, {}, 2, usage},
      {"   ", {}, 2, usage},
      {"id-2", {"  "}, 2, usage},
      {nullptr, {"3"}, 1, "close: DELETE /tabs/3: http status: 500\n"},
      {nullptr, {"nope"}, 1, "close: no tab matches nope\n"},
  };
  for (const auto& k : cases) {
    TabIdEnv tab_env(k.tab_id_env);
    auto c = capture([&] { return cmd_close(k.words); });
    EXPECT_EQ(c.code, k.code);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, k.err);
  }
}

}  // namespace
}  // namespace quorvane::cli
