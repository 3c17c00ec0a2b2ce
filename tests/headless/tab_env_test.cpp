/*
 * Tests how a tab's environment is put together: a process-wide global map that
 * `set_global_tab_env` replaces whole, `tab_base_env` layering that global map, the tab's own
 * variables and fixed entries, the relay variables when a `RelayEnvSource` is on, and the terminal
 * and colour maps with `env_map_extend`. The global map and the relay token outlive a single call,
 * so the fixture clears both around every test.
 */
#include "headless/tab_env.h"

#include <gtest/gtest.h>

namespace qh = quorvane::headless;

namespace {

class TabEnv : public ::testing::Test {
 protected:
  // Cleared before each test so that neither the global map nor a token loaded by an earlier test
  // leaks in; the relay test's load counter depends on it.
  void SetUp() override {
    qh::set_global_tab_env({});
    qh::reset_relay_token_for_test();
  }
  void TearDown() override {
    qh::set_global_tab_env({});
    qh::reset_relay_token_for_test();
  }
};

TEST_F(TabEnv, GlobalEnvIsReplacedWhole) {
  qh::set_global_tab_env({{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(qh::global_tab_env(), (qh::OrderedEnv{{"A", "1"}, {"B", "2"}}));
  // The second call drops A and B: the map is replaced, not merged.
  qh::set_global_tab_env({{"C", "3"}});
  EXPECT_EQ(qh::global_tab_env(), (qh::OrderedEnv{{"C", "3"}}));
}

TEST_F(TabEnv, PrecedenceOfBaseMap) {
  // The global `_TAB_ID` is overridden by the tab id argument, and the per-tab API URL and token
  // are overridden by the daemon's arguments; for SHARED the per-tab value beats the global one.
  qh::set_global_tab_env({{"SHARED", "global"}, {"ONLY_GLOBAL", "g"}, {"_TAB_ID", "spoof"}});
  const qh::OrderedEnv per_tab{{"SHARED", "tab"},
                               {"QUORVANE_API_URL", "http://evil"},
                               {"QUORVANE_API_TOKEN", "stolen"},
                               {"ANTHROPIC_BASE_URL", "user-base"},
                               {"ANTHROPIC_API_KEY", "user-key"}};
  struct Case {
    const char* name;
    const char* want;  // nullptr: absent
  };
  const qh::EnvMap env = qh::tab_base_env("tab-1", "http://127.0.0.1:7890", "tok", per_tab);
  const Case cases[] = {
      {"SHARED", "tab"},
      {"ONLY_GLOBAL", "g"},
      {"_TAB_ID", "tab-1"},
      {"QUORVANE_API_URL", "http://127.0.0.1:7890"},
      {"QUORVANE_API_TOKEN", "tok"},
      // Relay off: user variables of these names pass unchanged.
      {"ANTHROPIC_BASE_URL", "user-base"},
      {"ANTHROPIC_API_KEY", "user-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = env.find(c.name);
    ASSERT_NE(it, env.end());
    EXPECT_EQ(it->second, c.want);
  }
  // Seven entries: the five per-tab names plus ONLY_GLOBAL and `_TAB_ID`, so without relay nothing
  // else is added.
  EXPECT_EQ(env.size(), 7u);
}

TEST_F(TabEnv, RelayVariablesWhileRelaying) {
  int loads = 0;
  qh::RelayEnvSource relay{true, [&] {
                             ++loads;
                             return std::string("relaytoken");
                           }};
  const qh::OrderedEnv per_tab{{"ANTHROPIC_API_KEY", "user-key"}};
  // Trailing slashes, one or several, are trimmed before "/relay/anthropic" is appended, so all
  // three URLs give the same base.
  for (const char* url : {"http://127.0.0.1:7890", "http://127.0.0.1:7890/", "http://127.0.0.1:7890///"}) {
    SCOPED_TRACE(url);
    // The relay's token replaces the per-tab ANTHROPIC_API_KEY.
    auto env = qh::tab_base_env("id", url, "tok", per_tab, relay);
    EXPECT_EQ(env.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:7890/relay/anthropic");
    EXPECT_EQ(env.at("ANTHROPIC_API_KEY"), "relaytoken");
  }
  EXPECT_EQ(loads, 1);  // loaded once, then kept

  // With no relay source given, the relay names are absent here because the per-tab map is empty
  // too.
  auto off = qh::tab_base_env("id", "http://x", "tok", {});
  EXPECT_EQ(off.count("ANTHROPIC_BASE_URL"), 0u);
  EXPECT_EQ(off.count("ANTHROPIC_API_KEY"), 0u);
}

TEST(TerminalEnv, ColourAndTelemetryMaps) {
  const qh::EnvMap colours = qh::terminal_env(true);
  const qh::EnvMap want_colours{{"TERM", "xterm-256color"},
                                {"COLORTERM", "truecolor"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                {"DISABLE_TELEMETRY", "1"},
                                {"DO_NOT_TRACK", "1"},
                                {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"}};
  EXPECT_EQ(colours, want_colours);
  qh::EnvMap dumb = qh::terminal_env(false);
  EXPECT_EQ(dumb.at("TERM"), "dumb");
  EXPECT_EQ(dumb.count("COLORTERM"), 0u);
  // Six entries minus COLORTERM leaves five; TERM becomes "dumb".
  EXPECT_EQ(dumb.size(), 5u);

  EXPECT_EQ(qh::color_env(true), (qh::EnvMap{{"NO_COLOR", "1"}, {"CLICOLOR", "0"}}));
  EXPECT_TRUE(qh::color_env(false).empty());
}

TEST(TerminalEnv, ExtendSourceWins) {
  qh::EnvMap target{{"A", "1"}, {"B", "2"}};
  // On a clash the source wins: B goes from 2 to x, and C is added.
  qh::env_map_extend(target, {{"B", "x"}, {"C", "3"}});
  EXPECT_EQ(target, (qh::EnvMap{{"A", "1"}, {"B", "x"}, {"C", "3"}}));
}

}  // namespace
