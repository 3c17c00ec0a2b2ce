// Word lists rebuilt from the Command record for the commands run by name.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/client_words.h"
#include "cli/grammar_parse.h"

namespace cli = quorvane::cli;
namespace g = quorvane::cli::grammar;
using Words = std::vector<std::string>;

namespace {

// Puts the program name in front of the words, parses them with the full command tree, converts
// the matches into a Cli record, and returns client_words for its command. A parse failure also
// returns nullopt, but it is recorded as a test failure first.
std::optional<cli::ClientWords> rebuilt(Words words) {
  words.insert(words.begin(), "quorvane-headless");
  const auto tree = cli::Cli::build_command();
  auto m = g::parse(tree, words, 0);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().render());
  if (!m) return std::nullopt;
  auto c = cli::Cli::from_arg_matches(m.value());
  EXPECT_TRUE(c.ok() && c->command);
  return cli::client_words(*c->command);
}

// Checks that the rebuilt name is the subcommand that was typed. A direct command returns the word
// "<direct>", which fails its table row visibly instead of matching an empty list.
Words words_of(const Words& cmdline) {
  auto r = rebuilt(cmdline);
  EXPECT_TRUE(r.has_value());
  if (r) {
    EXPECT_EQ(r->name, cmdline.front());
  }
  return r ? r->words : Words{"<direct>"};
}

}  // namespace

// The rebuilt words are normalised. Short flags become long ones ("-r" to "--ro"). "-t 2" becomes
// a positional "2". Options come out in a fixed order whatever order they were typed in, for
// example --api-addr before --pty-rows. "+40" becomes "40" and --family becomes --font. A tz
// without a rule is dropped. A "--" is kept before a word that starts with a dash.
TEST(ClientWords, Table) {
  struct Case {
    Words cmdline;
    Words expected;
  };
  const std::vector<Case> cases = {
      {{"add", "/tmp"}, {"/tmp"}},
      {{"add", "/tmp", "work"}, {"/tmp", "work"}},
      {{"close", "3"}, {"3"}},
      {{"rename", "3", "x"}, {"3", "x"}},
      {{"input", "2", "ls\\n"}, {"2", "ls\\n"}},
      {{"stats", "1", "--json"}, {"1", "--json"}},
      {{"share-link", "1", "-r"}, {"1", "--ro"}},
      {{"schedule", "3", "24/7", "--tz", "UTC"}, {"3", "24/7", "--tz", "UTC"}},
      {{"schedule", "3", "--tz", "UTC"}, {"3"}},
      {{"schedule", "3", "--clear"}, {"3", "--clear"}},
      {{"tabs"}, {}},
      {{"tabs", "--json"}, {"--json"}},
      {{"net-off", "2"}, {"2"}},
      {{"bg-color", "--global", "clear"}, {"--global", "clear"}},
      {{"bg-color", "-t", "2", "#112233"}, {"2", "#112233"}},
      {{"settings"}, {}},
      {{"settings", "--pty-rows", "+40", "--api-addr", "127.0.0.1:1"}, {"--api-addr", "127.0.0.1:1", "--pty-rows", "40"}},
      {{"set-font", "--size", "14"}, {"--size", "14"}},
      {{"set-font", "--size", "13.5", "--family", "Mono"}, {"--font", "Mono", "--size", "13.5"}},
      {{"set-status", "waiting", "--kind", "claude", "--label", "review"}, {"waiting", "--label", "review", "--kind", "claude"}},
      {{"set-status", "--plan", "--", "-x"}, {"--plan", "--", "-x"}},
      {{"claude-hook", "session-start"}, {"session-start"}},
      {{"brain"}, {}},
      {{"brain", "--interval", "30", "--once"}, {"--once", "--interval", "30"}},
      {{"bench", "--rows", "5", "--mb", "8"}, {"--mb", "8", "--rows", "5"}},
      {{"peers"}, {}},
      {{"peers", "--all"}, {"--all"}},
      {{"note", "build is green", "--from", "tab", "--topic", "ci"}, {"--topic", "ci", "--from", "tab", "build is green"}},
      {{"note", "--", "--from"}, {"--", "--from"}},
      {{"notes", "--since", "12"}, {"--since", "12"}},
      {{"handoff", "report.txt", "reviewer"}, {"report.txt", "reviewer"}},
      {{"peek", "2", "--raw", "--lines", "10"}, {"2", "--lines", "10", "--raw"}},
      {{"token"}, {}},
      {{"style", "--folder", ".", "--badge", "api"}, {"--folder", ".", "--badge", "api"}},
      {{"claude-hook", "pre-tool"}, {"pre-tool"}},
      {{"gossip", "-q"}, {"-q"}},
  };
  // A failing row is labelled with its subcommand name.
  for (const auto& c : cases) EXPECT_EQ(words_of(c.cmdline), c.expected) << c.cmdline.front();
}

// Every command listed here is run directly, so client_words gives nullopt for each one.
TEST(ClientWords, DirectCommandsHaveNoWords) {
  for (const Words& w : std::vector<Words>{{"limit", "3"}, {"resize", "3", "--clear"}, {"net-allow", "2"},
                                           {"net-stats"}, {"net-dns"}, {"net-default"}, {"ssh-agent", "1"},
                                           {"claude-only", "on"}, {"relay", "status"}, {"doctor"}, {"env", "list"},
                                           {"claude"}, {"bench-lag", "u"}})
    EXPECT_FALSE(rebuilt(w).has_value()) << w.front();
}

// Invalid bytes become U+FFFD. A truncated two-byte prefix gives one replacement. An encoded
// surrogate gives one replacement per byte, three in all. float_text drops a trailing ".0", prints
// 0.1 as written, and writes 1e10 in full rather than in exponent form.
TEST(ClientWords, PathAndFloatText) {
  EXPECT_EQ(cli::path_text("/tmp/a\xFF" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(cli::path_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(cli::path_text("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(cli::path_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(cli::float_text(14.0f), "14");
  EXPECT_EQ(cli::float_text(13.5f), "13.5");
  EXPECT_EQ(cli::float_text(0.1f), "0.1");
  EXPECT_EQ(cli::float_text(1e10f), "10000000000");
}
