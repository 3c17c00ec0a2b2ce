// Accepted and refused command lines of the main tree, family by family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/grammar_parse.h"

namespace cli = quorvane::cli;
namespace g = quorvane::cli::grammar;
namespace c = quorvane::cli::commands;
using Words = std::vector<std::string>;

namespace {

// words omits the program name; ok says whether both grammar parsing and conversion to a Cli
// should succeed.
struct Case {
  Words words;
  bool ok;
};

// Prepends argv[0] and builds a fresh command tree each call. A grammar failure fills *error with
// rendered text. A later from_arg_matches failure also returns nullopt but leaves *error empty.
std::optional<cli::Cli> match(Words words, std::string* error = nullptr) {
  words.insert(words.begin(), "quorvane-headless");
  const auto tree = cli::Cli::build_command();
  auto m = g::parse(tree, words, 0);
  if (!m) {
    if (error) *error = m.error().render();
    return std::nullopt;
  }
  auto r = cli::Cli::from_arg_matches(m.value());
  if (!r) return std::nullopt;
  return std::move(r).value();
}

void check(const std::vector<Case>& cases) {
  for (const auto& cs : cases) {
    std::string err;
    const bool ok = match(cs.words, &err).has_value();
    std::string line;
    // Brackets each word so that empty strings and words containing spaces are visible in a
    // failure message.
    for (const auto& w : cs.words) line += "[" + w + "] ";
    EXPECT_EQ(ok, cs.ok) << line << err;
  }
}

// On a failed match it records the failure and returns a default T so the test continues. std::get
// throws if the matched command is a different alternative.
template <class T>
T get(const Words& words) {
  auto cl = match(words);
  EXPECT_TRUE(cl && cl->command);
  if (!cl || !cl->command) return T{};
  return std::get<T>(cl->command->value);
}

}  // namespace

TEST(Families, PeerAndNote) {
  // note takes exactly one positional and refuses a word starting with '-' unless it comes after
  // "--". --since is unsigned, so -1 is refused. --topic may not repeat. peek takes one tab, and a
  // repeated --raw flag is refused.
  check({
      {{"peers"}, true},
      {{"peers", "--all"}, true},
      {{"note", "build is green", "--topic", "ci", "--from", "tab"}, true},
      {{"note", "build", "is", "green"}, false},
      {{"note"}, false},
      {{"note", "--", "-x"}, true},
      {{"note", "-x"}, false},
      {{"notes", "--since", "12"}, true},
      {{"notes", "--since", "-1"}, false},
      {{"notes", "--topic", "a", "--topic", "b"}, false},
      {{"handoff", "report.txt", "reviewer"}, true},
      {{"handoff", "report.txt"}, false},
      {{"handoff", "a", "b", "c"}, false},
      {{"peek", "2", "--raw", "--lines", "10"}, true},
      {{"peek"}, false},
      {{"peek", "2", "3"}, false},
      {{"peek", "2", "--raw", "--raw"}, false},
  });
  auto n = get<c::Note>({"note", "build is green", "--topic", "ci", "--from", "tab"});
  EXPECT_EQ(n.msg, "build is green");
  EXPECT_EQ(n.topic, "ci");
  EXPECT_EQ(n.from, "tab");
  // After "--", "--from" is the message text, not the option.
  EXPECT_EQ(get<c::Note>({"note", "--", "--from"}).msg, "--from");
  auto pk = get<c::Peek>({"peek", "2", "--raw", "--lines", "10"});
  EXPECT_EQ(pk.lines, 10u);
  EXPECT_TRUE(pk.raw);
  // lines stays empty when --lines is absent.
  EXPECT_FALSE(get<c::Peek>({"peek", "2"}).lines);
  EXPECT_EQ(get<c::Notes>({"notes", "--since", "12"}).since, 12u);
  EXPECT_EQ(get<c::Handoff>({"handoff", "report.txt", "reviewer"}).file, "report.txt");
}

TEST(Families, LimitNetworkSshAgent) {
  // limit needs exactly one of a tab or --all, and --clear excludes setting values. --cpu accepts
  // 4294967295 but refuses 4294967296, while --tasks takes 18446744073709551615. Negatives are
  // refused as a separate word or after '='. net-allow's --clear, --add and --remove exclude each
  // other pairwise, and ssh-agent refuses --key together with --off.
  check({
      {{"limit", "--all", "--memory", "8G"}, true},
      {{"limit", "3", "--all"}, false},
      {{"limit", "--cpu", "250"}, false},
      {{"limit", "3", "--clear", "--tasks", "100"}, false},
      {{"limit", "3", "--clear"}, true},
      {{"limit", "--all", "--clear"}, true},
      {{"limit", "3"}, true},
      {{"limit", "3", "--cpu", "4294967295"}, true},
      {{"limit", "3", "--cpu", "4294967296"}, false},
      {{"limit", "3", "--tasks", "18446744073709551615"}, true},
      {{"limit", "3", "--tasks", "-1"}, false},
      {{"limit", "3", "--cpu=-5"}, false},
      {{"limit", "3", "--cpu"}, false},
      {{"net-off"}, false},
      {{"net-on", "2"}, true},
      {{"net-allow", "2", "--clear", "--add"}, false},
      {{"net-allow", "2", "--clear", "--remove"}, false},
      {{"net-allow", "2", "--add", "--remove"}, false},
      {{"net-allow", "2"}, true},
      {{"net-allow"}, false},
      {{"net-stats"}, true},
      {{"net-dns", "--denied"}, true},
      {{"net-default", "--clear", "--preset", "claude-code"}, true},
      {{"net-default", "--add"}, false},
      {{"ssh-agent", "1", "--key", "/k", "--off"}, false},
      {{"ssh-agent", "1"}, true},
      {{"ssh-agent"}, false},
  });
  auto l = get<c::Limit>({"limit", "--all", "--memory", "8G"});
  EXPECT_TRUE(l.all);
  EXPECT_FALSE(l.tab);
  EXPECT_EQ(l.memory, "8G");
  // --preset repeats, and values are kept whole: "a,b" is not split at the comma.
  auto na = get<c::NetAllow>({"net-allow", "2", "--preset", "claude-code", "--preset", "cloudflare"});
  EXPECT_EQ(na.presets, (Words{"claude-code", "cloudflare"}));
  EXPECT_EQ(get<c::NetAllow>({"net-allow", "2", "--preset", "a,b"}).presets, (Words{"a,b"}));
  // The tab positional is kept as the string "4".
  auto dns = get<c::NetDns>({"net-dns", "4", "--denied"});
  EXPECT_EQ(dns.tab, "4");
  EXPECT_TRUE(dns.denied);
}

TEST(Families, SettingsModeCredential) {
  // claude-only values are case-sensitive. relay via takes an empty value but not one starting
  // with '-'. bg-color needs exactly one of -t or -g plus a colour, and "-t2" attaches the value.
  // --pty-cols stops at 65535. "--pty-cols=-0" is accepted, while a separate "-0" word is not
  // taken as the value.
  check({
      {{"claude-only", "on"}, true},
      {{"claude-only", "ON"}, false},
      {{"claude-only"}, false},
      {{"relay", "push-credentials"}, true},
      {{"relay", "via", ""}, true},
      {{"relay", "status", "extra"}, true},
      {{"relay", "sideways"}, false},
      {{"relay", "via", "-x"}, false},
      {{"doctor", "--fix"}, true},
      {{"env", "set", "KEY=VAL", "--global"}, true},
      {{"env", "set", "-X=1"}, false},
      {{"env", "set", "--", "-X=1"}, true},
      {{"env", "list", "-g", "-t", "3"}, false},
      {{"env", "frob"}, false},
      {{"bg-color", "--global", "clear"}, true},
      {{"bg-color", "clear"}, false},
      {{"bg-color", "-t", "2", "-g", "clear"}, false},
      {{"bg-color", "-t", "2"}, false},
      {{"bg-color", "-t2", "#112233"}, true},
      {{"settings"}, true},
      {{"settings", "--pty-cols", "65535"}, true},
      {{"settings", "--pty-cols", "65536"}, false},
      {{"settings", "--pty-cols", "wide"}, false},
      {{"settings", "--pty-cols", "2"}, true},
      {{"settings", "--pty-cols=-0"}, true},
      {{"settings", "--pty-cols", "-0"}, false},
      {{"settings", "--share-url-base", ""}, true},
      {{"set-font", "--family", "Fixed"}, true},
      {{"set-font"}, true},
      {{"set-font", "--size", "250"}, true},
      {{"set-font", "--size", "big"}, false},
      {{"logs", "-n", "50"}, true},
      {{"token", "now"}, false},
      {{"rotate-tokens", "--all"}, false},
      {{"reset-master-token"}, true},
      {{"flags", "frame-timing", "on"}, true},
  });
  EXPECT_EQ(get<c::ClaudeOnly>({"claude-only", "on"}).state, "on");
  EXPECT_EQ(get<c::Relay>({"relay", "via", ""}).arg, "");
  EXPECT_EQ(get<c::Relay>({"relay", "egress", "off"}).arg, "off");
  // arg is empty for a relay action given without a value.
  EXPECT_FALSE(get<c::Relay>({"relay", "push-credentials"}).arg);
  // env keeps collecting positionals across an interleaved -g: both A=1 and B=2 are kept.
  auto e = get<c::Env>({"env", "set", "A=1", "-g", "B=2"});
  EXPECT_EQ(e.args, (Words{"A=1", "B=2"}));
  EXPECT_TRUE(e.global);
  auto eu = get<c::Env>({"env", "unset", "KEY", "--tab", "3"});
  EXPECT_EQ(eu.args, (Words{"KEY"}));
  EXPECT_EQ(eu.tab, "3");
  EXPECT_TRUE(get<c::Env>({"env", "list", "--tab", "3"}).args.empty());
  EXPECT_EQ(get<c::Env>({"env", "set", "--", "-X=1"}).args, (Words{"-X=1"}));
  EXPECT_EQ(get<c::SetFont>({"set-font", "--family", "Fixed"}).font, "Fixed");
  EXPECT_EQ(get<c::SetFont>({"set-font", "--size", "13.5"}).size, 13.5f);
  // "-0" after '=' parses to 0.
  EXPECT_EQ(get<c::Settings>({"settings", "--pty-cols=-0"}).pty_cols, 0);
  auto s = get<c::Settings>({"settings"});
  EXPECT_FALSE(s.api_addr || s.pty_cols || s.bg_color);
  // logs, flags and similar commands keep their words verbatim instead of interpreting them.
  EXPECT_EQ(get<c::Logs>({"logs", "-n", "50"}).args, (Words{"-n", "50"}));
  EXPECT_TRUE(get<c::Flags>({"flags"}).args.empty());
}

TEST(Families, Agent) {
  // set-status requires a state, and --plan conflicts with --no-plan. brain's --interval is
  // unsigned, so 0 passes and -5 or text is refused. A bare dispatch passes the main tree, even
  // though parse_dispatch_args refuses an empty word list.
  check({
      {{"set-status", "thinking"}, true},
      {{"set-status"}, false},
      {{"set-status", "busy"}, true},
      {{"set-status", "idle", "--plan", "--no-plan"}, false},
      {{"set-status", "idle", "--no-plan"}, true},
      {{"claude-hook"}, false},
      {{"claude-hook", "session-start"}, true},
      {{"brain", "--interval", "0"}, true},
      {{"brain", "--interval", "-5"}, false},
      {{"brain", "--interval", "soon"}, false},
      {{"set-context"}, true},
      {{"dispatch"}, true},
  });
  auto st = get<c::SetStatus>({"set-status", "waiting", "--kind", "claude", "--label", "review"});
  EXPECT_EQ(st.kind, "claude");
  EXPECT_EQ(st.label, "review");
  // set-context passes its words through as given, options included.
  EXPECT_EQ(get<c::SetContext>({"set-context", "--tab", "3", "--clear"}).args, (Words{"--tab", "3", "--clear"}));
  EXPECT_EQ(get<c::Brief>({"brief", "-l"}).args, (Words{"-l"}));
  EXPECT_EQ(get<c::Claude>({"claude", "--resume", "abc"}).args, (Words{"--resume", "abc"}));
  auto b = get<c::Brain>({"brain", "--interval", "30", "--once"});
  EXPECT_TRUE(b.once);
  EXPECT_EQ(b.interval, 30u);
  EXPECT_EQ(get<c::Brain>({"brain", "--interval", "0"}).interval, 0u);
  // interval stays empty when --interval is absent.
  EXPECT_FALSE(get<c::Brain>({"brain"}).interval);
}

TEST(Families, StyleAndBench) {
  // bench refuses a repeated --mb, a fraction, a negative in either form and a missing value.
  // bench-lag requires its URL positional and has no -n short form for --samples.
  check({
      {{"bench"}, true},
      {{"bench", "--mb", "0", "--rows", "1"}, true},
      {{"bench", "--mb", "8", "--mb", "16"}, false},
      {{"bench", "--mb", "1.5"}, false},
      {{"bench", "--iterations", "-1"}, false},
      {{"bench", "--mb", "-1"}, false},
      {{"bench", "--mb=-1"}, false},
      {{"bench", "--mb"}, false},
      {{"bench-lag", "http://h/view?token=t"}, true},
      {{"bench-lag", "http://h/view?token=t", "--samples", "5"}, true},
      {{"bench-lag", "http://h/view?token=t", "-n", "5"}, false},
      {{"bench-lag", "--samples", "5"}, false},
      {{"style", "--folder", ".", "--badge", "api"}, true},
  });
  // A leading '+' is accepted: "--mb=+8" gives 8.
  EXPECT_EQ(get<c::Bench>({"bench", "--mb=+8"}).mb, 8u);
  auto bl = get<c::BenchLag>({"bench-lag", "u", "--samples", "5"});
  EXPECT_EQ(bl.samples, 5u);
  EXPECT_EQ(get<c::Style>({"style", "--folder", ".", "--badge", "api"}).args,
            (Words{"--folder", ".", "--badge", "api"}));
}

TEST(Families, MarketAndRemotePassThrough) {
  // wait and done keep every word verbatim, options included.
  EXPECT_EQ(get<c::Wait>({"wait", "t1", "t2", "--timeout", "30"}).args, (Words{"t1", "t2", "--timeout", "30"}));
  EXPECT_EQ(get<c::Done>({"done", "t1", "--fail", "build", "broken"}).args,
            (Words{"t1", "--fail", "build", "broken"}));
  // Each of these commands matches with no further words.
  for (const char* cmd : {"tasks", "fleet", "gossip", "backlog", "remote"}) {
    auto cl = match({cmd});
    ASSERT_TRUE(cl && cl->command) << cmd;
  }
  // "--help" stays in the pass-through words, so the subcommand receives it instead of the main
  // tree handling it.
  EXPECT_EQ(get<c::Remote>({"remote", "add", "--help"}).args, (Words{"add", "--help"}));
  EXPECT_EQ(get<c::Backlog>({"backlog", "--dry-run", "--help"}).args, (Words{"--dry-run", "--help"}));
}
