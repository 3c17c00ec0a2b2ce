// The main command tree: matching, the Cli/Command records, help and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/grammar_parse.h"

namespace cli = quorvane::cli;
namespace g = quorvane::cli::grammar;
namespace c = quorvane::cli::commands;

namespace {

// run sets exactly one of the two: cli when parsing and conversion succeed, error otherwise.
struct Outcome {
  std::optional<cli::Cli> cli;
  std::optional<g::ParseError> error;
};

// The program name is put in front as the first word, because parse starts at index 0 of the full
// word list. Errors from parsing and from turning matches into a Cli both come back in error.
Outcome run(std::vector<std::string> words) {
  words.insert(words.begin(), "quorvane-headless");
  const auto tree = cli::Cli::build_command();
  auto m = g::parse(tree, words, 0);
  if (!m) return {std::nullopt, m.error()};
  auto r = cli::Cli::from_arg_matches(m.value());
  if (!r) return {std::nullopt, r.error()};
  return {std::move(r).value(), std::nullopt};
}

bool accepted(const std::vector<std::string>& words) { return run(words).cli.has_value(); }

// A usage error exits with code 2 and is not a display error; help and version output also arrive
// as errors, but they are display ones.
bool usage_error(const std::vector<std::string>& words) {
  auto o = run(words);
  return o.error && o.error->exit_code() == 2 && !o.error->is_display();
}

// A rejected command line or a different variant records a test failure and returns a default T,
// so the calling test can go on.
template <class T>
T variant_of(const std::vector<std::string>& words) {
  auto o = run(words);
  EXPECT_TRUE(o.cli.has_value()) << (o.error ? o.error->render() : "");
  if (!o.cli || !o.cli->command) return T{};
  const T* v = std::get_if<T>(&o.cli->command->value);
  EXPECT_NE(v, nullptr);
  return v ? *v : T{};
}

// Expects the words to ask for help and returns the rendered help, or an empty string if nothing
// was rejected.
std::string help_text(const std::vector<std::string>& words) {
  auto o = run(words);
  EXPECT_TRUE(o.error && o.error->kind() == g::ErrorKind::DisplayHelp);
  return o.error ? o.error->render() : "";
}

using Words = std::vector<std::string>;

}  // namespace

// Pins the count and a few positions of the subcommands, and checks that every entry has an about
// line.
TEST(Tree, SixtyOneSubcommandsInOrder) {
  const auto tree = cli::Cli::build_command();
  ASSERT_EQ(tree.subcommands.size(), 61u);
  EXPECT_EQ(tree.subcommands.front().name, "add");
  EXPECT_EQ(tree.subcommands[5].name, "limit");
  EXPECT_EQ(tree.subcommands[41].name, "style");
  EXPECT_EQ(tree.subcommands.back().name, "peek");
  for (std::size_t i = 0; i < tree.subcommands.size(); ++i) {
    EXPECT_TRUE(cli::Command::has_subcommand(tree.subcommands[i].name));
    EXPECT_FALSE(tree.subcommands[i].about.empty()) << tree.subcommands[i].name;
  }
  // has_subcommand matches names exactly: "Add" differs by case, and "help" is answered by the
  // parser, not by a subcommand.
  for (const char* n : {"list", "ports", "help", "rm", "Add"}) EXPECT_FALSE(cli::Command::has_subcommand(n)) << n;
}

TEST(Tree, TopLevel) {
  // No words means no subcommand, with every global flag off.
  auto o = run({});
  ASSERT_TRUE(o.cli);
  EXPECT_FALSE(o.cli->command);
  EXPECT_FALSE(o.cli->read_only || o.cli->relay || o.cli->check_crypto || o.cli->claude_only);

  o = run({"--relay", "--read-only"});
  ASSERT_TRUE(o.cli);
  EXPECT_TRUE(o.cli->relay && o.cli->read_only);

  // Global flags are also accepted after a subcommand and its arguments.
  o = run({"tabs", "--read-only"});
  ASSERT_TRUE(o.cli);
  EXPECT_TRUE(o.cli->read_only);
  EXPECT_EQ(o.cli->command->name(), "tabs");

  o = run({"input", "2", "x", "--read-only"});
  ASSERT_TRUE(o.cli);
  EXPECT_TRUE(o.cli->read_only);

  o = run({"--check-crypto"});
  ASSERT_TRUE(o.cli);
  EXPECT_TRUE(o.cli->check_crypto);
  o = run({"--claude-only"});
  ASSERT_TRUE(o.cli);
  EXPECT_TRUE(o.cli->claude_only);

  // Rejected: a version flag after a subcommand, a name prefix ("tab"), a wrong case, a repeated
  // flag, a value on a bool flag, an unknown short flag, a plain unknown word, and help on an
  // unknown name.
  for (const Words& w : std::vector<Words>{{"tabs", "--version"},
                                           {"tab"},
                                           {"Tabs"},
                                           {"--read-only", "--read-only"},
                                           {"--relay=1"},
                                           {"-r"},
                                           {"list"},
                                           {"tabs", "-V"},
                                           {"help", "nope"}})
    EXPECT_TRUE(usage_error(w)) << w.front();
}

TEST(Tree, VersionAndHelp) {
  for (const char* flag : {"-V", "--version"}) {
    auto o = run({flag});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), g::ErrorKind::DisplayVersion);
    // Version output is the name and version on one line, exiting with code 0.
    EXPECT_EQ(o.error->render(), "quorvane-headless 0.5.0-dev\n");
    EXPECT_EQ(o.error->exit_code(), 0);
  }
  // "help X" and "X --help" render the same text, for a subcommand and for the top level alike.
  EXPECT_EQ(help_text({"help", "bench"}), help_text({"bench", "--help"}));
  EXPECT_EQ(help_text({"help"}), help_text({"--help"}));
  const std::string top = help_text({"--help"});
  // --check-crypto is accepted but never listed in the help.
  EXPECT_EQ(top.find("check-crypto"), std::string::npos);
  EXPECT_NE(top.find("Run with no subcommand to start the daemon."), std::string::npos);
  EXPECT_NE(help_text({"-h"}).find("quorvane headless daemon + CLI"), std::string::npos);
  EXPECT_EQ(help_text({"tabs", "--help"}).find("check-crypto"), std::string::npos);

  // Two levels: -h shows the about, --help the long about.
  const std::string short_resize = help_text({"resize", "-h"});
  const std::string long_resize = help_text({"resize", "--help"});
  EXPECT_EQ(short_resize.find("Persisted across restarts."), std::string::npos);
  EXPECT_NE(long_resize.find("Persisted across restarts."), std::string::npos);
  EXPECT_NE(short_resize.find("Fixed column count (>= 2). Required unless `--clear`"), std::string::npos);
  // Global flags are listed in every subcommand's help.
  EXPECT_NE(short_resize.find("--relay"), std::string::npos);
  // Word lists are named beside the help.
  EXPECT_NE(help_text({"claude-only", "-h"}).find("[possible values: on, off]"), std::string::npos);
  // A hidden alias is never shown.
  EXPECT_EQ(help_text({"set-font", "--help"}).find("--family"), std::string::npos);
}

// The -h text of every subcommand holds its about and each non-empty argument help; --help also
// holds the long about when one exists.
TEST(Tree, EveryHelpHoldsAboutAndArgumentHelps) {
  const auto tree = cli::Cli::build_command();
  for (const auto& sub : tree.subcommands) {
    const std::string h = help_text({sub.name, "-h"});
    EXPECT_NE(h.find(sub.about), std::string::npos) << sub.name;
    for (const auto& a : sub.args) {
      if (!a.help.empty()) {
        EXPECT_NE(h.find(a.help), std::string::npos) << sub.name << " " << a.id;
      }
    }
    const std::string hl = help_text({sub.name, "--help"});
    if (!sub.long_about.empty()) {
      EXPECT_NE(hl.find(sub.long_about), std::string::npos) << sub.name;
    }
  }
}

TEST(Tree, PassThrough) {
  // Pass-through commands keep their trailing words as they are. A "--" is dropped only when it
  // comes first, and once a word is passed through, a later global flag such as --relay is passed
  // along too instead of being parsed.
  EXPECT_EQ(variant_of<c::Claude>({"claude", "--", "--resume", "x"}).args, (Words{"--resume", "x"}));
  EXPECT_EQ(variant_of<c::Claude>({"claude", "--resume", "--", "x"}).args, (Words{"--resume", "--", "x"}));
  EXPECT_EQ(variant_of<c::Claude>({"claude", "x", "--relay"}).args, (Words{"x", "--relay"}));
  auto o = run({"claude", "x", "--relay"});
  EXPECT_FALSE(o.cli->relay);
  // A global flag placed before any passed-through word is still parsed as global.
  o = run({"claude", "--relay"});
  EXPECT_TRUE(o.cli->relay);
  EXPECT_TRUE(std::get<c::Claude>(o.cli->command->value).args.empty());
  o = run({"claude", "--relay", "--resume", "x"});
  EXPECT_TRUE(o.cli->relay);
  EXPECT_EQ(std::get<c::Claude>(o.cli->command->value).args, (Words{"--resume", "x"}));

  EXPECT_TRUE(variant_of<c::Style>({"style"}).args.empty());
  // Pass-through commands take even --help and --version as arguments once they are past the first
  // position.
  EXPECT_EQ(variant_of<c::Style>({"style", "--list", "--help"}).args, (Words{"--list", "--help"}));
  EXPECT_NE(help_text({"style", "--help"}).find("[ARGS]..."), std::string::npos);
  EXPECT_EQ(variant_of<c::Take>({"take", "--ttl", "600"}).args, (Words{"--ttl", "600"}));
  EXPECT_EQ(variant_of<c::Announce>({"announce", "cov:src/api.rs", "Cover", "the", "API", "module"}).args.size(), 5u);
  EXPECT_EQ(variant_of<c::Remote>({"remote", "add", "--label", "x", "--url", "y"}).args,
            (Words{"add", "--label", "x", "--url", "y"}));
  EXPECT_EQ(variant_of<c::Logs>({"logs", "-n", "50"}).args, (Words{"-n", "50"}));
  EXPECT_EQ(variant_of<c::Gossip>({"gossip", "-q", "--help"}).args, (Words{"-q", "--help"}));
  EXPECT_EQ(variant_of<c::Claude>({"claude", "--version"}).args, (Words{"--version"}));
  EXPECT_EQ(variant_of<c::Claude>({"claude", "-"}).args, (Words{"-"}));
  EXPECT_EQ(variant_of<c::Log>({"log", "a", "b", "c"}).args, (Words{"a", "b", "c"}));
  EXPECT_TRUE(variant_of<c::Wait>({"wait"}).args.empty());
  // Help in first position is answered by the main tree.
  EXPECT_NE(help_text({"gossip", "--help"}).find("Anti-entropy, not replication"), std::string::npos);
  EXPECT_EQ(help_text({"gossip", "-h"}).find("Anti-entropy, not replication"), std::string::npos);
}

TEST(Tree, TabCommands) {
  auto add = variant_of<c::Add>({"add", "/tmp"});
  EXPECT_EQ(add.path, "/tmp");
  EXPECT_FALSE(add.name);
  EXPECT_TRUE(usage_error({"add"}));
  // add needs a non-empty path, yet rename accepts an empty name.
  EXPECT_TRUE(usage_error({"add", ""}));
  EXPECT_EQ(variant_of<c::Rename>({"rename", "0", ""}).name, "");
  for (const char* cmd : {"close", "rename", "lock", "unlock", "input", "output", "stats", "share-link", "schedule"})
    EXPECT_TRUE(usage_error({cmd})) << cmd;
  EXPECT_TRUE(usage_error({"rename", "3"}));
  EXPECT_TRUE(usage_error({"input", "3"}));

  // resize takes --cols and --rows together, or --clear alone; any other mix is a usage error.
  auto rs = variant_of<c::Resize>({"resize", "3", "--cols", "120", "--rows", "40"});
  EXPECT_EQ(rs.cols, 120);
  EXPECT_EQ(rs.rows, 40);
  rs = variant_of<c::Resize>({"resize", "3", "--clear"});
  EXPECT_TRUE(rs.clear);
  EXPECT_FALSE(rs.cols);
  EXPECT_TRUE(usage_error({"resize", "3", "--cols", "120"}));
  EXPECT_TRUE(usage_error({"resize", "3"}));
  EXPECT_TRUE(usage_error({"resize", "3", "--clear", "--cols", "120"}));
  // Small values such as 0 and 1 pass the parser, while 65536 is refused.
  EXPECT_TRUE(accepted({"resize", "3", "--cols", "1", "--rows", "0"}));
  EXPECT_TRUE(usage_error({"resize", "3", "--cols", "65536", "--rows", "40"}));
  // "--cols=+7" shows that the = form and a leading plus both parse; "007" gives 7.
  EXPECT_EQ(variant_of<c::Resize>({"resize", "3", "--cols=+7", "--rows", "007"}).cols, 7);

  // The schedule rule and --tz are optional, but --clear rules out both of them.
  auto sc = variant_of<c::Schedule>({"schedule", "3", "Mo-Fr 09:00-18:00", "--tz", "Europe/Paris"});
  EXPECT_EQ(sc.rule, "Mo-Fr 09:00-18:00");
  EXPECT_EQ(sc.tz, "Europe/Paris");
  EXPECT_TRUE(accepted({"schedule", "3", "--clear"}));
  EXPECT_TRUE(usage_error({"schedule", "3", "24/7", "--clear"}));
  EXPECT_TRUE(usage_error({"schedule", "3", "--clear", "--tz", "UTC"}));
  EXPECT_TRUE(accepted({"schedule", "3"}));
  EXPECT_TRUE(accepted({"schedule", "3", "--tz", "UTC"}));

  // -r and --ro are the same flag: giving it twice is a usage error, and it takes no value.
  EXPECT_TRUE(variant_of<c::ShareLink>({"share-link", "3", "-r"}).ro);
  EXPECT_TRUE(variant_of<c::ShareLink>({"share-link", "3", "--ro"}).ro);
  EXPECT_FALSE(variant_of<c::ShareLink>({"share-link", "3"}).ro);
  EXPECT_TRUE(usage_error({"share-link", "3", "--ro", "-r"}));
  EXPECT_TRUE(usage_error({"share-link", "3", "--ro=true"}));

  // A word starting with "-" is read as a flag unless it follows "--", where it becomes the input
  // text.
  EXPECT_TRUE(usage_error({"input", "3", "-v"}));
  EXPECT_EQ(variant_of<c::Input>({"input", "3", "--", "-v"}).text, "-v");
  EXPECT_TRUE(accepted({"tabs"}));
  EXPECT_TRUE(variant_of<c::Tabs>({"tabs", "--json"}).json);
  EXPECT_TRUE(usage_error({"tabs", "3"}));
  EXPECT_TRUE(usage_error({"tabs", "--json", "--json"}));
  // An abbreviated flag such as "--jso" is not completed.
  EXPECT_TRUE(usage_error({"stats", "3", "--jso"}));
}

// A rendered error starts with "error: " and carries the usage line of the subcommand involved.
TEST(Tree, ErrorsGoToStderrWithUsage) {
  auto o = run({"tabs", "--version"});
  ASSERT_TRUE(o.error);
  const std::string text = o.error->render();
  EXPECT_EQ(text.rfind("error: ", 0), 0u);
  EXPECT_NE(text.find("Usage: quorvane-headless tabs"), std::string::npos);
}
