// The hook bridge and `set-context` against a fake daemon.
#include "cli/cmd_claude_hook_set_context.h"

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

// Every request gets a 200 with a small ok body, so tests judge only what was posted.
FakeReply ok(const FakeRequest&) { return FakeReply{200, R"({"ok":true})"}; }

// One request reduced to target and body. The defaulted == and the operator<< below let gtest
// compare vectors of these and print them on failure.
struct Posted {
  std::string target;
  std::string body;
  bool operator==(const Posted&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Posted& p) { return o << p.target << " " << p.body; }

// The daemon's recorded requests, in arrival order, kept only as target and body.
std::vector<Posted> posted(const FakeDaemon& d) {
  std::vector<Posted> out;
  for (const FakeRequest& r : d.requests()) out.push_back({r.target, r.body});
  return out;
}

TEST(ContinuationPrompt, Table) {
  // Continuation words match after trimming and ignoring case ("GO ON", " Continue ", "next" with
  // a newline). Extra words, a doubled inner space, a tab between words, empty text or near-misses
  // do not match.
  for (const char* yes : {"go", " Continue ", "keep going", "GO ON", "next\n", "Resume", "proceed"}) {
    EXPECT_TRUE(is_continuation_prompt(yes)) << yes;
  }
  for (const char* no : {"continue please", "keep  going", "go\ton", "", "goo"}) {
    EXPECT_FALSE(is_continuation_prompt(no)) << no;
  }
  // context_from_prompt trims and caps at 200 characters, so 500 p's become 200. It yields nothing
  // for blank text, a "<command-name>" prompt, "--help" or a continuation phrase, while "<1 tag"
  // passes through.
  EXPECT_EQ(context_from_prompt("  fix the bug  "), "fix the bug");
  EXPECT_EQ(context_from_prompt(std::string(500, 'p')), std::string(200, 'p'));
  for (const char* none : {"", "   ", "<command-name>x", "--help", "keep going"}) {
    EXPECT_FALSE(context_from_prompt(none)) << none;
  }
  EXPECT_EQ(context_from_prompt("<1 tag"), "<1 tag");
}

// Each event maps to exact posts. stop becomes waiting. pre-tool labels with tool_name only when
// it is a string. notification labels with the message. user-prompt posts context before status,
// except for continuation phrases or prompts that yield no context (such as "--tab x").
// session-end nulls the context and clears the label even when the input is not JSON. An unknown
// event posts nothing, writes to stderr and still exits 0.
TEST(ClaudeHook, EventsBecomeStatusPosts) {
  const std::string status = "/tabs/by-id/tab-1/status";
  const std::string context = "/tabs/by-id/tab-1/context";
  const struct {
    Words args;
    std::string input;
    std::vector<Posted> posts;
    std::string err;
  } cases[] = {
      {{"stop"}, "", {{status, R"({"state":"waiting"})"}}, ""},
      {{"post-tool", "extra"}, "{}", {{status, R"({"state":"thinking"})"}}, ""},
      {{"pre-tool"}, R"({"tool_name":"Bash"})", {{status, R"({"label":"Bash","state":"thinking"})"}}, ""},
      {{"pre-tool"}, R"({"tool_name":5})", {{status, R"({"state":"thinking"})"}}, ""},
      {{"notification"}, R"({"message":"-n needs you"})", {{status, R"({"label":"-n needs you","state":"waiting"})"}}, ""},
      {{"user-prompt"}, R"({"prompt":" continue "})", {{status, R"({"state":"thinking"})"}}, ""},
      {{"user-prompt"},
       R"({"prompt":"fix it"})",
       {{context, R"({"context":"fix it"})"}, {status, R"({"state":"thinking"})"}},
       ""},
      // Prompts that look like options are context text all the same.
      {{"user-prompt"}, R"({"prompt":"-h"})", {{context, R"({"context":"-h"})"}, {status, R"({"state":"thinking"})"}}, ""},
      {{"user-prompt"},
       R"({"prompt":"-fix the flag parser"})",
       {{context, R"({"context":"-fix the flag parser"})"}, {status, R"({"state":"thinking"})"}},
       ""},
      {{"user-prompt"},
       R"({"prompt":"--tab x"})",
       {{status, R"({"state":"thinking"})"}},
       ""},
      {{"session-end"},
       "not json",
       {{context, R"({"context":null})"}, {status, R"({"label":"__clear__","state":"idle"})"}},
       ""},
      {{"frobnicate"}, "{}", {}, "claude-hook: unknown event frobnicate\n"},
  };
  for (const auto& c : cases) {
    // A fresh daemon per case, so posted() holds only that case's requests.
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", "tab-1");
    auto r = capture([&] { return cmd_claude_hook(c.args, c.input); });
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(posted(d), c.posts) << c.args[0] << " " << c.input;
  }
}

// QUORVANE_NO_BRIEF unset, empty or "0" lets session-start print the brief as hook JSON, while "1"
// or "yes" suppresses it. Either way exactly one status post carries agentKind and the session_id
// read from the input.
TEST(ClaudeHook, SessionStartBriefAndStatus) {
  const struct {
    const char* no_brief;
    bool printed;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", "tab-1");
    ScopedEnv nb("QUORVANE_NO_BRIEF", c.no_brief);
    // Points the config directory at a path that does not exist, so no user briefs under it are
    // read.
    ScopedEnv cfg("XDG_CONFIG_HOME", "/nonexistent/qv-config");
    auto r = capture([] { return cmd_claude_hook(Words{"session-start"}, R"({"session_id":"s9"})"); });
    EXPECT_EQ(r.code, 0);
    if (c.printed) {
      EXPECT_TRUE(r.out.starts_with(R"({"hookSpecificOutput":{"additionalContext":"You are one tab)")) << r.out;
      EXPECT_TRUE(r.out.ends_with("\"hookEventName\":\"SessionStart\"}}\n")) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(posted(d), (std::vector<Posted>{{"/tabs/by-id/tab-1/status",
                                               R"({"agentKind":"claude","sessionId":"s9","state":"thinking"})"}}));
  }
  // Without a tab: no brief, and the status call does nothing.
  FakeDaemon d(ok);
  ApiEnv env(d.url(), "tok");
  // nullptr unsets _TAB_ID, so no tab is known and nothing should reach the daemon.
  ScopedEnv tab("_TAB_ID", nullptr);
  auto r = capture([] { return cmd_claude_hook(Words{"session-start"}, "{}"); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(d.requests().empty());
}

// With no event word, the command exits 2 and the usage text lists all seven events.
TEST(ClaudeHook, NoEventIsAUsageError) {
  auto r = capture([] { return cmd_claude_hook(Words{}, ""); });
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "usage: quorvane-headless claude-hook <event>\n"
            "  events: session-start, user-prompt, pre-tool, post-tool, stop, notification, session-end\n");
}

// Words are joined with single spaces and keep their own spaces ("PR", "#1:", " fix" gives "PR #1:
// fix"). The tab id is percent-encoded into the path (t/1 becomes t%2F1). --clear ignores any
// other words and posts null. --tab supplies the tab when _TAB_ID is unset, but an empty --tab
// counts as no tab even when _TAB_ID is set. Blank text exits 2 and a missing tab exits 1, neither
// posting anything.
TEST(SetContext, PostsAndRefusals) {
  const struct {
    Words words;
    const char* tab_env;
    int code;
    std::string out, err;
    std::vector<Posted> posts;
  } cases[] = {
      {{"PR", "#1:", " fix"}, "t/1", 0, "\xE2\x9C\x93 tab context set\n", "",
       {{"/tabs/by-id/t%2F1/context", R"({"context":"PR #1:  fix"})"}}},
      {{"--clear", "some", "words"}, "t1", 0, "\xE2\x9C\x93 tab context cleared\n", "",
       {{"/tabs/by-id/t1/context", R"({"context":null})"}}},
      {{"--tab", "other", "x"}, nullptr, 0, "\xE2\x9C\x93 tab context set\n", "",
       {{"/tabs/by-id/other/context", R"({"context":"x"})"}}},
      {{"   "}, "t1", 2, "", "set-context: nothing to set \xE2\x80\x94 pass text, or --clear (see --help)\n", {}},
      {{"x"}, nullptr, 1, "", "set-context: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n", {}},
      {{"--tab", "", "x"}, "t1", 1, "", "set-context: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n", {}},
  };
  for (const auto& c : cases) {
    FakeDaemon d(ok);
    ApiEnv env(d.url(), "tok");
    ScopedEnv tab("_TAB_ID", c.tab_env);
    auto r = capture([&] { return set_context::run(c.words); });
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(posted(d), c.posts);
  }
}

}  // namespace
}  // namespace quorvane::cli
