// The matcher on small declarations of its own.
#include <gtest/gtest.h>

#include "cli/grammar.h"
#include "cli/grammar_parse.h"
#include "cli/grammar_reader.h"

namespace g = quorvane::cli::grammar;
using g::ArgDef;
using g::CommandDef;
using g::ValueKind;
using Words = std::vector<std::string>;

namespace {

CommandDef sample() {
  CommandDef c("prog");
  c.arg(ArgDef::positional("first").require().help_("First"));
  c.arg(ArgDef::option("tab", "tab").short_('t').help_("Tab"));
  c.arg(ArgDef::flag("verbose", "verbose").short_('v').help_("Verbose"));
  c.arg(ArgDef::flag("quiet", "quiet").short_('q').conflict("verbose").help_("Quiet"));
  c.arg(ArgDef::repeatable("items", "item").help_("Items"));
  c.arg(ArgDef::option("count", "count").kind_of(ValueKind::U16).default_("3").help_("Count"));
  c.arg(ArgDef::option("name", "name").visible_alias("nick").alias("secret-name").help_("Name"));
  c.about_("About");
  return c;
}

g::ParseResult<g::Matches> run(const CommandDef& c, Words words) {
  words.insert(words.begin(), c.name);
  return g::parse(c, words, 0);
}

}  // namespace

TEST(GrammarEngine, OptionForms) {
  const auto c = sample();
  for (const Words& w : std::vector<Words>{{"x", "--tab", "3"}, {"x", "--tab=3"}, {"x", "-t", "3"}, {"x", "-t3"},
                                           {"x", "-t=3"}, {"--tab", "3", "x"}, {"-vt3", "x"}}) {
    auto m = run(c, w);
    ASSERT_TRUE(m.ok()) << w[0] << " " << m.error().render();
    EXPECT_EQ(m->take_text("tab"), "3");
    EXPECT_EQ(m->take_text("first"), "x");
  }
  auto m = run(c, {"x", "--tab=-5"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->take_text("tab"), "-5");
  EXPECT_FALSE(run(c, {"x", "--tab", "-5"}).ok());
  EXPECT_EQ(run(c, {"x", "--tab"}).error().kind(), g::ErrorKind::MissingValue);
  EXPECT_EQ(run(c, {"x", "--tab", "1", "--tab", "2"}).error().kind(), g::ErrorKind::GivenTwice);
  EXPECT_EQ(run(c, {"x", "-v", "-v"}).error().kind(), g::ErrorKind::GivenTwice);
  EXPECT_EQ(run(c, {"x", "--verbose=yes"}).error().kind(), g::ErrorKind::UnexpectedValue);
  EXPECT_EQ(run(c, {"x", "-v=1"}).error().kind(), g::ErrorKind::UnexpectedValue);
  EXPECT_EQ(run(c, {"x", "y"}).error().kind(), g::ErrorKind::UnknownArgument);
  EXPECT_EQ(run(c, {"x", "--ta", "3"}).error().kind(), g::ErrorKind::UnknownArgument);
  EXPECT_EQ(run(c, {"-x"}).error().kind(), g::ErrorKind::UnknownArgument);
}

TEST(GrammarEngine, RulesDefaultsAliases) {
  const auto c = sample();
  auto e = run(c, {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), g::ErrorKind::MissingRequiredArgument);
  EXPECT_NE(e.error().message().find("<FIRST>"), std::string::npos);
  e = run(c, {"x", "-q", "-v"});
  EXPECT_EQ(e.error().kind(), g::ErrorKind::ArgumentConflict);
  e = run(c, {"x", "-v", "-q"});
  EXPECT_EQ(e.error().kind(), g::ErrorKind::ArgumentConflict);

  auto m = run(c, {"x", "--item", "a", "--item=b,c", "--nick", "n"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->take_texts("items"), (Words{"a", "b,c"}));
  EXPECT_EQ(m->take_text("name"), "n");
  EXPECT_FALSE(m->given("count"));
  EXPECT_EQ(m->take_u64("count"), 3u);
  EXPECT_EQ(m->take_flag("verbose"), false);
  EXPECT_FALSE(m->take_texts("nothing"));
  m = run(c, {"x", "--secret-name", "s"});
  EXPECT_EQ(m->take_text("name"), "s");

  // `--` ends the options: later words are positional values.
  m = run(c, {"--", "-v"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->take_text("first"), "-v");
  EXPECT_FALSE(run(c, {"x", "--", "-v"}).ok());
}

TEST(GrammarEngine, HelpShowsAliasesDefaultsNotHidden) {
  const auto c = sample();
  auto h = run(c, {"--help"});
  ASSERT_FALSE(h.ok());
  const std::string text = h.error().render();
  EXPECT_NE(text.find("Count [default: 3]"), std::string::npos);
  EXPECT_NE(text.find("[aliases: --nick]"), std::string::npos);
  EXPECT_EQ(text.find("secret-name"), std::string::npos);
  EXPECT_EQ(text.rfind("About\n\nUsage: prog [OPTIONS] <FIRST>\n", 0), 0u);
}

TEST(GrammarEngine, PositionalLists) {
  CommandDef c("prog");
  c.arg(ArgDef::positional_list("words").values_trail());
  c.arg(ArgDef::option("tab", "tab"));
  auto m = run(c, {"--tab", "1", "a", "--tab", "2"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->take_text("tab"), "1");
  EXPECT_EQ(m->take_texts("words"), (Words{"a", "--tab", "2"}));

  CommandDef d("prog");
  d.arg(ArgDef::positional_list("ids").require());
  d.arg(ArgDef::flag("any", "any"));
  m = run(d, {"a", "--any", "b"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->take_texts("ids"), (Words{"a", "b"}));
  EXPECT_FALSE(run(d, {"--any"}).ok());
}

TEST(GrammarEngine, ReaderMismatchAborts) {
  const auto c = sample();
  auto m = run(c, {"x"});
  ASSERT_TRUE(m.ok());
  EXPECT_DEATH(m->take_u64("first"), "Mismatch between definition and access of `first`");
}

TEST(GrammarEngine, ReaderMissingMessage) {
  g::Matches empty;
  g::FieldReader r(empty);
  (void)r.text("endpoint");
  (void)r.text("tab");
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->message(), "the following required argument was not provided: endpoint");
  EXPECT_EQ(r.error()->exit_code(), 2);
}

TEST(GrammarEngine, WrapsOnlyWhenAWidthIsGiven) {
  CommandDef c("prog");
  c.about_("one two three four five six seven eight nine ten eleven twelve");
  c.arg(ArgDef::flag("long_flag", "long-flag").help_("alpha beta gamma delta epsilon zeta eta theta iota kappa"));
  const std::string unwrapped = g::render_help({&c}, false, 0);
  EXPECT_NE(unwrapped.find("alpha beta gamma delta epsilon zeta eta theta iota kappa"), std::string::npos);
  const std::string wrapped = g::render_help({&c}, false, 40);
  std::size_t start = 0;
  while (start < wrapped.size()) {
    const std::size_t nl = wrapped.find('\n', start);
    const std::size_t len = (nl == std::string::npos ? wrapped.size() : nl) - start;
    EXPECT_LE(len, 40u) << wrapped.substr(start, len);
    start = nl == std::string::npos ? wrapped.size() : nl + 1;
  }
  EXPECT_NE(wrapped.find("kappa"), std::string::npos);
}
