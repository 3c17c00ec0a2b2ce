// The runner's rows and the shared dispatch table.
#include "cli/client_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "capture.h"
#include "cli/dispatch_table.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

using testing::capture;
using Words = std::vector<std::string>;
namespace c = commands;

struct Seen {
  int calls = 0;
  std::string name;
  Words words;
};

// Runs a command through the runner with a stub dispatcher that records its name and words into
// seen and returns 42. A code of 42 therefore shows that the row went through the by-name path;
// any other code shows that a direct body ran.
ClientRun run_seen(const Command& cmd, Seen& seen) {
  return run_client_command_with(cmd, [&](std::string_view name, Args args) {
    ++seen.calls;
    seen.name = std::string(name);
    seen.words.assign(args.begin(), args.end());
    return 42;
  });
}

// With no subcommand, ran stays false and the dispatcher is never called.
TEST(ClientRunner, NoSubcommandRunsNothing) {
  Seen seen;
  auto r = run_client_command_with(std::nullopt, [&](std::string_view, Args) { return ++seen.calls; });
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(seen.calls, 0);
}

// Each case pairs a Command record with the name and words the dispatcher must receive. tz_only
// sets a tz but no rule, and yields only {"3"}. cleared sets both rule and clear, yet the rule is
// not passed on. A BgColor with neither global nor a tab yields no words, even with a colour set.
// With global set, the tab is left out. 14.0f becomes "14" and 13.5f becomes "13.5".
TEST(ClientRunner, ByNameRowsRebuildTheWords) {
  c::Schedule tz_only;
  tz_only.tab = "3";
  tz_only.tz = "UTC";
  c::Schedule cleared = tz_only;
  cleared.rule = "Mo 09:00-10:00";
  cleared.clear = true;
  c::BgColor none;
  none.color = "#112233";
  c::BgColor global = none;
  global.global = true;
  global.tab = "2";
  c::SetFont font14;
  font14.size = 14.0f;
  c::SetFont font135;
  font135.size = 13.5f;
  c::Add bad_path;
  // 0xff cannot start a UTF-8 sequence, so the expected word carries the replacement character's
  // encoding in its place.
  bad_path.path = std::filesystem::path("/tmp/a\xff" "b");
  bad_path.name = "n";
  c::Peers peers;
  peers.all = true;
  c::Stats stats;
  stats.tab = "0";
  stats.json = true;
  c::Input input;
  input.tab = "1";
  input.text = "ls\\n";
  c::Tabs tabs;
  tabs.json = true;

  struct Case {
    Command cmd;
    std::string name;
    Words words;
  };
  const std::vector<Case> cases = {
      {{tz_only}, "schedule", {"3"}},
      {{cleared}, "schedule", {"3", "--clear"}},
      {{none}, "bg-color", {}},
      {{global}, "bg-color", {"--global", "#112233"}},
      {{font14}, "set-font", {"--size", "14"}},
      {{font135}, "set-font", {"--size", "13.5"}},
      {{bad_path}, "add", {"/tmp/a\xEF\xBF\xBD" "b", "n"}},
      {{peers}, "peers", {"--all"}},
      {{stats}, "stats", {"0", "--json"}},
      {{input}, "input", {"1", "ls\\n"}},
      {{tabs}, "tabs", {"--json"}},
      {{c::Tasks{}}, "tasks", {}},
  };
  // For every case the runner must report ran, pass the stub's 42 through unchanged, and call the
  // dispatcher exactly once.
  for (const auto& k : cases) {
    Seen seen;
    auto r = run_seen(k.cmd, seen);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.code, 42) << k.name;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.name, k.name);
    EXPECT_EQ(seen.words, k.words) << k.name;
  }
}

// A Limit with neither a tab nor all stops before dispatch, with exit code 2 and the usage line on
// stderr.
TEST(ClientRunner, LimitWithoutTabOrAllStopsWithUsage) {
  Seen seen;
  auto out = capture([&] { return run_seen(Command{c::Limit{}}, seen).code; });
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.err, "limit: pass a tab, or --all for the global default\n");
  EXPECT_EQ(seen.calls, 0);
}

// Bodies run for real here: they find no daemon and no user file.
class IsolatedHome {
 public:
  // Members are initialised in declaration order, so dir_ already holds the new directory when the
  // three ScopedEnv members read dir_.c_str(). The API variables point at a loopback address with
  // token "t".
  IsolatedHome()
      : dir_(make_dir()),
        home_("HOME", dir_.c_str()),
        state_("XDG_STATE_HOME", dir_.c_str()),
        config_("XDG_CONFIG_HOME", dir_.c_str()),
        api_("http://127.0.0.1:9", "t") {}
  // The destructor body runs before the members' destructors, so the directory is removed while
  // the variables still point at it.
  ~IsolatedHome() { std::filesystem::remove_all(dir_); }

 private:
  // mkdtemp fills in the XXXXXX in tmpl and returns a pointer into it. The result is copied into a
  // std::string before tmpl goes out of scope.
  static std::string make_dir() {
    char tmpl[] = "/tmp/qv-runner-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  std::string dir_;
  testing::ScopedEnv home_, state_, config_;
  testing::ApiEnv api_;
};

// Each of these rows runs its own body, so the stub never sees a call and the code cannot be its
// 42. A Limit with both all and a tab set still runs directly.
TEST(ClientRunner, DirectRowsNeverDispatchByName) {
  IsolatedHome home;
  c::Resize resize;
  resize.tab = "0";
  c::BenchLag lag;
  lag.url = "ws://127.0.0.1:1/tabs/0/ws";
  c::Limit limit;
  limit.all = true;
  limit.tab = "3";
  for (const Command& cmd : {Command{resize}, Command{lag}, Command{limit}, Command{c::NetStats{}},
                             Command{c::ClaudeOnly{"on"}}}) {
    Seen seen;
    auto out = capture([&] { return run_seen(cmd, seen).code; });
    EXPECT_EQ(seen.calls, 0) << cmd.name();
    EXPECT_NE(out.code, 42) << cmd.name();
  }
}

// With PATH pointing only at a missing directory, exec fails and the command ends with 127. The
// clear-scrollback, home and clear-screen sequences have already been written to stdout by then.
// The rfind at position 0 checks only that stderr starts with the message prefix.
TEST(ClientRunner, ClaudeThatCannotStartEndsWith127) {
  c::Claude claude;
  claude.args = {"--resume", "abc"};
  testing::ScopedEnv path("PATH", "/nonexistent-qv-dir");
  auto out = capture([&] { return run_client_command(Command{claude}).code; });
  EXPECT_EQ(out.code, 127);
  EXPECT_EQ(out.out, "\x1b[3J\x1b[H\x1b[2J");
  EXPECT_EQ(out.err.rfind("quorvane claude: could not exec `claude` (is it on PATH?): ", 0), 0u) << out.err;
}

// Checking both the size and the set means a duplicate name would fail: 52 entries with one repeat
// make a set of 51.
TEST(DispatchTable, HoldsExactlyTheFiftyTwoNames) {
  const std::set<std::string_view> want = {
      "add",        "bid",         "log",           "done",     "list",     "lock",     "logs",     "note",
      "peek",       "tabs",        "take",          "wait",     "award",    "bench",    "brain",    "brief",
      "close",      "flags",       "fleet",         "input",    "limit",    "notes",    "peers",    "ports",
      "prune",      "stats",       "style",         "tasks",    "token",    "gossip",   "net-on",   "output",
      "remote",     "rename",      "unlock",        "backlog",  "handoff",  "net-off",  "announce", "bg-color",
      "dispatch",   "schedule",    "set-font",      "set-meta", "settings", "bench-lag", "set-status",
      "share-link", "claude-hook", "set-context",   "rotate-tokens", "reset-master-token"};
  const auto names = client_dispatch_names();
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), want);
}

// Names match only exactly. Changed case, a prefix, a trailing space and the empty string all
// miss, give code 2 with the internal-error text, and are reported as not found by
// client_dispatch_match.
TEST(DispatchTable, UnknownNamesAreInternalErrors) {
  for (const char* name : {"List", "lis", "tabs ", "", "TABS"}) {
    auto out = capture([&] { return dispatch_client_command(name, Words{}); });
    EXPECT_EQ(out.code, 2) << name;
    EXPECT_EQ(out.err, std::string("internal error: '") + name + "' is not in the shared client dispatch table\n");
    EXPECT_FALSE(client_dispatch_match(name, Words{}).found);
  }
}

// tasks returns 0 even though the isolated home's API address has no daemon behind it. env is
// declared after home, so it overrides the API variables for the list call; list is served as tabs
// and prints the empty array.
TEST(DispatchTable, TasksYieldsZeroAndListIsTabs) {
  IsolatedHome home;
  auto tasks = capture([] { return dispatch_client_command("tasks", Words{"--json"}); });
  EXPECT_EQ(tasks.code, 0);
  testing::FakeDaemon d([](const testing::FakeRequest&) { return testing::FakeReply{200, "{\"tabs\":[]}"}; });
  testing::ApiEnv env(d.url(), "tok");
  auto list = capture([] { return dispatch_client_command("list", Words{"--json"}); });
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "[]\n");
}

// Only the exact word "--all" counts: no other case, no "=value" form and no short flag.
TEST(DispatchTable, AllFlagIsMatchedExactly) {
  EXPECT_TRUE(args_contain_all_flag(Words{"x", "--all"}));
  EXPECT_FALSE(args_contain_all_flag(Words{"--ALL"}));
  EXPECT_FALSE(args_contain_all_flag(Words{"--all=1", "-a"}));
  EXPECT_FALSE(args_contain_all_flag(Words{}));
}

}  // namespace
}  // namespace quorvane::cli
