// Second-level parsers that command bodies build for their own words.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/agent_state_args.h"
#include "cli/brain_args.h"
#include "cli/brain_tuning.h"
#include "cli/fleet_args.h"
#include "cli/gossip_args.h"
#include "cli/grammar_parse.h"
#include "cli/logs_style_args.h"
#include "cli/remote_args.h"

namespace cli = quorvane::cli;
namespace g = quorvane::cli::grammar;
using Words = std::vector<std::string>;

namespace {

// Matches `words` against T's declaration and reads T; the error, if any.
template <class T>
struct Parsed {
  // Set only when both the match and the read succeed.
  std::optional<T> rec;
  // The first failure from either stage; rec is empty whenever this is set.
  std::optional<g::ParseError> err;
};

// Prepends cmd.name so the words read like a full command line, then runs the two stages in order:
// g::parse matches the words against the declaration and T::from_arg_matches reads the record;
// whichever fails first fills err.
template <class T>
Parsed<T> parse_as(const g::CommandDef& cmd, Words words) {
  words.insert(words.begin(), cmd.name);
  auto m = g::parse(cmd, words, 0);
  if (!m) return {std::nullopt, m.error()};
  auto r = T::from_arg_matches(m.value());
  if (!r) return {std::nullopt, r.error()};
  return {std::move(r).value(), std::nullopt};
}

// T declares its own arguments onto a fresh CommandDef named by its kDisplayName.
template <class T>
g::CommandDef declared() {
  return T::declare_arguments(g::CommandDef(T::kDisplayName));
}

template <class T>
Parsed<T> p(Words words) {
  return parse_as<T>(declared<T>(), std::move(words));
}

// A usage error is exit code 2 and not a display request, so help output never counts as a
// refusal.
template <class T>
bool refused(Words words) {
  auto r = p<T>(std::move(words));
  return r.err && r.err->exit_code() == 2 && !r.err->is_display();
}

// Records a test failure unless the words stop at a help request; returns the rendered help, or an
// empty string when parsing succeeded.
template <class T>
std::string help_of(Words words) {
  auto r = p<T>(std::move(words));
  EXPECT_TRUE(r.err && r.err->kind() == g::ErrorKind::DisplayHelp);
  return r.err ? r.err->render() : "";
}

}  // namespace

// Defaults are once off and interval 5; an interval of 0 and any positional word are refused.
TEST(SecondLevel, Brain) {
  auto r = p<cli::BrainCli>({});
  ASSERT_TRUE(r.rec);
  EXPECT_FALSE(r.rec->once);
  EXPECT_EQ(r.rec->interval, 5u);
  r = p<cli::BrainCli>({"--once", "--interval", "30"});
  ASSERT_TRUE(r.rec);
  EXPECT_TRUE(r.rec->once);
  EXPECT_EQ(r.rec->interval, 30u);
  EXPECT_TRUE(refused<cli::BrainCli>({"--interval", "0"}));
  EXPECT_TRUE(refused<cli::BrainCli>({"extra"}));
  EXPECT_NE(help_of<cli::BrainCli>({"-h"}).find("[default: 5]"), std::string::npos);
  EXPECT_NE(help_of<cli::BrainCli>({"-h"}).find("--interval <SECS>"), std::string::npos);
  // The run-time long help quotes the tuning constants.
  const std::string lh = cli::brain::long_help();
  EXPECT_NE(lh.find(std::to_string(cli::brain::kBackoffMaxSecs)), std::string::npos);
  EXPECT_NE(lh.find("FROZEN for 20s"), std::string::npos);
  // Reading a match of a differently declared command fails by id.
  g::CommandDef other("quorvane brain");
  auto bad = parse_as<cli::BrainCli>(other, {});
  ASSERT_TRUE(bad.err);
  // Parsing an empty declaration succeeds, and it is the reader that fails, reporting once as a
  // missing required argument although the real declaration leaves it optional.
  EXPECT_EQ(bad.err->message(), "the following required argument was not provided: once");
}

TEST(SecondLevel, Gossip) {
  auto r = p<cli::GossipCli>({});
  ASSERT_TRUE(r.rec);
  EXPECT_FALSE(r.rec->peer || r.rec->pull_only || r.rec->quiet);
  r = p<cli::GossipCli>({"-q"});
  EXPECT_TRUE(r.rec->quiet);
  r = p<cli::GossipCli>({"--peer", "build", "--pull-only"});
  EXPECT_EQ(r.rec->peer, "build");
  EXPECT_TRUE(r.rec->pull_only);
  // Refused: --peer with no value, a repeated --peer or --pull-only, a stray word, and -q with
  // --quiet, which count as one flag given twice.
  for (const Words& w : std::vector<Words>{{"--peer"}, {"--peer", "a", "--peer", "b"}, {"--pull-only", "--pull-only"},
                                           {"extra"}, {"-q", "--quiet"}})
    EXPECT_TRUE(refused<cli::GossipCli>(w)) << w.front();
  // Help still wins after a valid -q. The help must end with the sentence, since the last 72
  // characters are exactly it and its two newlines, and a blank line must come before it.
  const std::string h = help_of<cli::GossipCli>({"-q", "--help"});
  EXPECT_NE(h.find("\n\nSafe to run on a timer: the merge is a set union, so repeats are free.\n"), std::string::npos);
  EXPECT_EQ(h.substr(h.size() - 72), "\nSafe to run on a timer: the merge is a set union, so repeats are free.\n");
}

TEST(SecondLevel, Backlog) {
  auto r = p<cli::BacklogCli>({});
  ASSERT_TRUE(r.rec);
  EXPECT_TRUE(r.rec->sources.empty() && r.rec->files.empty());
  EXPECT_FALSE(r.rec->lcov || r.rec->root);
  EXPECT_EQ(r.rec->target, 80.0);
  EXPECT_EQ(r.rec->limit, 5u);
  EXPECT_EQ(r.rec->min_lines, 40u);
  EXPECT_EQ(r.rec->audit_largest, 2u);
  EXPECT_EQ(r.rec->cooldown, 30u);
  EXPECT_FALSE(r.rec->dry_run);
  // --from and --from-file fill separate lists, each keeping its own order even when the flags are
  // interleaved.
  r = p<cli::BacklogCli>({"--from", "a", "--from-file", "f", "--from", "b"});
  EXPECT_EQ(r.rec->sources, (Words{"a", "b"}));
  EXPECT_EQ(r.rec->files, (Words{"f"}));
  EXPECT_EQ(p<cli::BacklogCli>({"--target", "72.5"}).rec->target, 72.5);
  // --target takes any float spelling the reader accepts, so 1e2 gives 100 and NaN comes through
  // as NaN.
  EXPECT_EQ(p<cli::BacklogCli>({"--target", "1e2"}).rec->target, 100.0);
  EXPECT_TRUE(std::isnan(p<cli::BacklogCli>({"--target", "NaN"}).rec->target));
  EXPECT_EQ(p<cli::BacklogCli>({"--min-lines", "0", "--cooldown", "0"}).rec->min_lines, 0u);
  // Refused: 4294967296 (2^32) for --min-lines, a repeated --limit or --dry-run, a stray word, a
  // non-numeric target and a negative limit.
  for (const Words& w : std::vector<Words>{{"--min-lines", "4294967296"}, {"--limit", "3", "--limit", "4"},
                                           {"--dry-run", "--dry-run"}, {"extra"}, {"--target", "x"},
                                           {"--limit", "-1"}})
    EXPECT_TRUE(refused<cli::BacklogCli>(w)) << w.front();
  const std::string h = help_of<cli::BacklogCli>({"--dry-run", "--help"});
  // The 80.0 target default is printed as 80 in the help.
  EXPECT_NE(h.find("[default: 80]"), std::string::npos);
  EXPECT_NE(h.find("    quorvane backlog --lcov target/lcov.info\n"), std::string::npos);
  EXPECT_NE(h.find("--from <COMMAND>"), std::string::npos);
}

TEST(SecondLevel, AgentState) {
  EXPECT_TRUE(refused<cli::SetStatusCli>({}));
  // --plan and --no-plan cannot be given together.
  EXPECT_TRUE(refused<cli::SetStatusCli>({"thinking", "--plan", "--no-plan"}));
  auto s = p<cli::SetStatusCli>({"thinking", "--no-plan"});
  ASSERT_TRUE(s.rec);
  EXPECT_FALSE(s.rec->plan);
  EXPECT_TRUE(s.rec->no_plan);
  EXPECT_NE(help_of<cli::SetStatusCli>({"--help"}).find("Publish this tab's agent state, shown as the tab's LED"),
            std::string::npos);

  auto c = p<cli::SetContextCli>({"--tab", "3", "fixing", "the", "login", "page"});
  EXPECT_EQ(c.rec->tab, "3");
  EXPECT_EQ(c.rec->text, (Words{"fixing", "the", "login", "page"}));
  // Options are read only before the first text word: once fixing begins the text, --tab 3 becomes
  // part of it and tab stays unset.
  c = p<cli::SetContextCli>({"fixing", "--tab", "3"});
  EXPECT_FALSE(c.rec->tab);
  EXPECT_EQ(c.rec->text, (Words{"fixing", "--tab", "3"}));
  c = p<cli::SetContextCli>({});
  EXPECT_TRUE(c.rec->text.empty());
  EXPECT_FALSE(c.rec->clear);
  EXPECT_FALSE(help_of<cli::SetContextCli>({"--help"}).empty());
  EXPECT_TRUE(refused<cli::SetContextCli>({"-x"}));

  auto m = p<cli::SetMetaCli>({"--clear", "role"});
  EXPECT_EQ(m.rec->parts, (Words{"role"}));
  EXPECT_TRUE(m.rec->clear);
  // The same rule holds for --clear: after role it is kept as text and the flag stays off.
  m = p<cli::SetMetaCli>({"role", "--clear"});
  EXPECT_EQ(m.rec->parts, (Words{"role", "--clear"}));
  EXPECT_FALSE(m.rec->clear);

  EXPECT_TRUE(p<cli::BriefCli>({"-l"}).rec->list);
  EXPECT_TRUE(p<cli::BriefCli>({"--list"}).rec->list);
  // --cwd requires a value.
  EXPECT_TRUE(refused<cli::BriefCli>({"--cwd"}));
  EXPECT_EQ(p<cli::BriefCli>({"--cwd", "/srv"}).rec->cwd, std::filesystem::path("/srv"));
}

TEST(SecondLevel, Fleet) {
  auto t = p<cli::TakeArgs>({});
  // The ttl defaults to 900 and accepts 0; negative and non-numeric values are refused.
  EXPECT_EQ(t.rec->ttl, 900u);
  EXPECT_EQ(p<cli::TakeArgs>({"--ttl", "60"}).rec->ttl, 60u);
  EXPECT_EQ(p<cli::TakeArgs>({"--ttl", "0"}).rec->ttl, 0u);
  EXPECT_TRUE(refused<cli::TakeArgs>({"--ttl", "-5"}));
  EXPECT_TRUE(refused<cli::TakeArgs>({"--ttl", "abc"}));
  const std::string th = help_of<cli::TakeArgs>({"--help"});
  EXPECT_NE(th.find("a distinct code so a polling loop"), std::string::npos);
  EXPECT_NE(th.find("Exit 3 when nothing is free"), std::string::npos);

  // wait requires at least one task id.
  EXPECT_TRUE(refused<cli::WaitArgs>({}));
  auto w = p<cli::WaitArgs>({"-t", "0", "a", "b"});
  EXPECT_EQ(w.rec->timeout_s, 0u);
  EXPECT_EQ(w.rec->ids, (Words{"a", "b"}));
  // Without -t timeout_s stays unset, which is distinct from an explicit 0.
  EXPECT_FALSE(p<cli::WaitArgs>({"a"}).rec->timeout_s);
  EXPECT_TRUE(p<cli::WaitArgs>({"a", "-q"}).rec->quiet);
  EXPECT_TRUE(p<cli::WaitArgs>({"a", "--quiet", "--any"}).rec->any);
  EXPECT_NE(help_of<cli::WaitArgs>({"-h"}).find("  0  all finished ok        2  usage error        4  unknown task\n"),
            std::string::npos);

  auto pr = p<cli::PruneArgs>({});
  EXPECT_EQ(pr.rec->older_than_days, 14u);
  EXPECT_FALSE(pr.rec->notes || pr.rec->all_done || pr.rec->dry_run);
  EXPECT_TRUE(p<cli::PruneArgs>({"-n"}).rec->dry_run);
  // --older-than accepts 0 in place of the default 14.
  EXPECT_EQ(p<cli::PruneArgs>({"--older-than", "0"}).rec->older_than_days, 0u);
}

TEST(SecondLevel, LogsAndStyle) {
  auto l = p<cli::LogsArgs>({});
  // The line count is unset by default, which is distinct from an explicit 0.
  EXPECT_FALSE(l.rec->lines);
  EXPECT_FALSE(l.rec->json);
  l = p<cli::LogsArgs>({"-n", "50", "--json"});
  EXPECT_EQ(l.rec->lines, 50u);
  EXPECT_TRUE(l.rec->json);
  EXPECT_EQ(p<cli::LogsArgs>({"-n", "0"}).rec->lines, 0u);
  EXPECT_TRUE(refused<cli::LogsArgs>({"-n", "abc"}));
  EXPECT_TRUE(refused<cli::LogsArgs>({"--lines", "-3"}));

  auto s = p<cli::StyleArgs>({});
  ASSERT_TRUE(s.rec);
  // -f and -t cannot be given together.
  EXPECT_TRUE(refused<cli::StyleArgs>({"-f", "/srv/app", "-t", "2"}));
  // -c takes the next word as its value even when that word is clear, so the clear flag stays off;
  // a word beginning with a dash is refused as a value.
  s = p<cli::StyleArgs>({"-t", "2", "-c", "clear"});
  EXPECT_EQ(s.rec->color, "clear");
  EXPECT_FALSE(s.rec->clear);
  EXPECT_TRUE(refused<cli::StyleArgs>({"-c", "-x"}));
  EXPECT_TRUE(p<cli::StyleArgs>({"--list", "--color", "#fff"}).rec->list);
  const std::string h = help_of<cli::StyleArgs>({"--help"});
  EXPECT_NE(h.find("  quorvane style --list\n"), std::string::npos);
}

TEST(SecondLevel, Remote) {
  // RemoteCmd is read from the matches of RemoteCli's declaration, so this test builds its own
  // parser instead of using p<T>.
  const auto cmd = cli::RemoteCli::declare_arguments(g::CommandDef(cli::RemoteCli::kDisplayName));
  const auto parse = [&](Words words) -> Parsed<cli::RemoteCmd> {
    words.insert(words.begin(), "quorvane remote");
    auto m = g::parse(cmd, words, 0);
    if (!m) return {std::nullopt, m.error()};
    auto r = cli::RemoteCmd::from_arg_matches(m.value());
    if (!r) return {std::nullopt, r.error()};
    return {std::move(r).value(), std::nullopt};
  };
  namespace rc = cli::remote_cmd;
  // rm, pin and repin parse to their own variant alternatives but are left out of the top-level
  // help, as the loop below checks.
  auto r = parse({"rm", "home"});
  ASSERT_TRUE(r.rec);
  EXPECT_EQ(std::get<rc::Remove>(r.rec->value).endpoint, "home");
  r = parse({"pin", "https://h:7891"});
  EXPECT_EQ(std::get<rc::PinCert>(r.rec->value).url, "https://h:7891");
  r = parse({"repin", "home"});
  EXPECT_TRUE(std::holds_alternative<rc::RePin>(r.rec->value));
  // attach is no known subcommand here, so it gives a usage error with exit 2; a subcommand name
  // is also case-sensitive and takes no extra words.
  EXPECT_EQ(parse({"attach", "home"}).err->exit_code(), 2);
  EXPECT_TRUE(parse({"list", "extra"}).err);
  EXPECT_TRUE(parse({"List"}).err);

  // No subcommand at all gives a help display that still exits 2, whereas an explicit --help exits
  // 0.
  auto empty = parse({});
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->kind(), g::ErrorKind::DisplayHelpOnEmpty);
  EXPECT_EQ(empty.err->exit_code(), 2);
  auto top_help = parse({"--help"});
  ASSERT_TRUE(top_help.err);
  EXPECT_EQ(top_help.err->exit_code(), 0);
  const std::string th = top_help.err->render();
  for (const char* hidden : {" rm ", " pin ", " repin "}) EXPECT_EQ(th.find(hidden), std::string::npos) << hidden;

  // add requires both --label and --url; every other option defaults to unset or false.
  r = parse({"add", "--label", "L", "--url", "U"});
  const auto& add = std::get<rc::Add>(r.rec->value).args;
  EXPECT_EQ(add.label, "L");
  EXPECT_FALSE(add.token || add.relay_token || add.cert_sha256 || add.cf_id || add.cf_secret);
  EXPECT_FALSE(add.no_pin || add.autoconnect);
  EXPECT_TRUE(parse({"add", "--url", "U"}).err);
  EXPECT_TRUE(parse({"add", "--label", "L"}).err);
  EXPECT_TRUE(parse({"add", "--label", "L", "--url", "U", "--relay-token", "t"}).rec);
  // --relay-token, and --no-pin together with --cert-sha256, are accepted.
  EXPECT_TRUE(parse({"add", "--label", "L", "--url", "U", "--no-pin", "--cert-sha256", "ab"}).rec);

  // The --remote-path flag fills the remote_name field.
  r = parse({"put", "home", "f.txt", "--remote-path", "n"});
  EXPECT_EQ(std::get<rc::Put>(r.rec->value).args.remote_name, "n");
  EXPECT_TRUE(parse({"put", "home"}).err);
  // -o and --output are two spellings of the same option, and local_out stays unset without
  // either.
  r = parse({"get", "home", "outbox/x", "-o", "out"});
  EXPECT_EQ(std::get<rc::Get>(r.rec->value).args.local_out, std::filesystem::path("out"));
  r = parse({"get", "home", "elsewhere/x", "--output", "out"});
  EXPECT_EQ(std::get<rc::Get>(r.rec->value).args.local_out, std::filesystem::path("out"));
  EXPECT_FALSE(std::get<rc::Get>(parse({"get", "home", "x"}).rec->value).args.local_out);

  // put's help does not list --remote-path even though the flag is accepted.
  const std::string put_help = parse({"put", "--help"}).err->render();
  EXPECT_EQ(put_help.find("remote-path"), std::string::npos);
  EXPECT_NE(put_help.find("Usage: quorvane remote put"), std::string::npos);
  // add's --help text carries a passage that -h leaves out, and help add renders the same text as
  // --help.
  const std::string add_long = parse({"add", "--help"}).err->render();
  const std::string add_short = parse({"add", "-h"}).err->render();
  EXPECT_NE(add_long.find("teaches people to put junk"), std::string::npos);
  EXPECT_EQ(add_short.find("teaches people to put junk"), std::string::npos);
  EXPECT_EQ(parse({"help", "add"}).err->render(), add_long);
}

TEST(SecondLevel, ParseWordsExitCodes) {
  // parse_words returns the record on success or an exit code on failure: 2 with usage on stderr
  // for an error, 0 with help on stdout for a help request.
  auto ok = cli::GossipCli::parse_words({"--peer", "x"});
  ASSERT_TRUE(std::holds_alternative<cli::GossipCli>(ok));
  testing::internal::CaptureStderr();
  auto bad = cli::GossipCli::parse_words({"extra"});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<int>(bad));
  EXPECT_EQ(std::get<int>(bad), 2);
  EXPECT_NE(err.find("Usage: quorvane gossip"), std::string::npos);
  testing::internal::CaptureStdout();
  auto help = cli::BacklogCli::parse_words({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::get<int>(help), 0);
  EXPECT_NE(out.find("Announce work from any source"), std::string::npos);
  auto brain = cli::BrainCli::parse_words({"--interval", "7"});
  EXPECT_EQ(std::get<cli::BrainCli>(brain).interval, 7u);
  testing::internal::CaptureStdout();
  auto bh = cli::BrainCli::parse_words({"--help"});
  const std::string bout = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::get<int>(bh), 0);
  // BrainCli prints the run-time long help in full for --help.
  EXPECT_NE(bout.find(cli::brain::long_help()), std::string::npos);
}
