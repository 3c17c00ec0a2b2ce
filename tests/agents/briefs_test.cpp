/*
 * Tests how project briefs are read and chosen. Front matter is parsed into lowercased keys with
 * lists of values and a trimmed body, and basedir and always are read from it. Briefs are matched
 * against a working directory component by component, ordered, and joined within a character
 * budget. The tests also cover marker splicing for the agent brief, the SessionStart hook payload,
 * and loading from a machine root and a user config root. BriefTree builds both roots under one
 * temp directory.
 */
#include "agents/briefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorvane::agents {
namespace {

namespace fs = std::filesystem;

class BriefTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-briefs-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    roots_ = {root_ / "etc-quorvane", root_ / "config"};
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path machine_brief(const std::string& name, const std::string& text) {
    return put(roots_.machine_root / "briefs" / name, text);
  }
  fs::path user_brief(const std::string& name, const std::string& text) {
    return put(roots_.config_root / "quorvane" / "briefs" / name, text);
  }
  static fs::path put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path root_;
  BriefRoots roots_;
};

// Builds a brief with default path "/b.md" and body "x".
ProjectBrief brief(std::vector<std::string> dirs, bool always = false, std::string path = "/b.md",
                   std::string body = "x") {
  return ProjectBrief{path, std::move(dirs), std::move(body), always};
}

// Keys are trimmed and lowercased, and repeated keys collect values in order. "..." also closes
// the block. Leading BOMs are dropped before the opening line. A value is split at the first colon
// only. Lines with no colon, an empty key or an empty value are dropped. With no closing line, or
// a space before "---", there are no keys and the whole trimmed text is the body. Values keep
// their quotes and "#". Multi-byte spaces around the body are trimmed.
TEST(FrontMatter, BlocksKeysAndBodies) {
  const struct {
    std::string text;
    FrontMatter keys;
    std::string body;
  } cases[] = {
      {"---\n---\nhello", {}, "hello"},
      {"---\r\nbaseDir: /a\r\nBASEDIR : /b \r\nalways: yes\r\n...\r\n\r\n body \r\n", {{"basedir", {"/a", "/b"}}, {"always", {"yes"}}}, "body"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nk: v: w\n---\nb", {{"k", {"v: w"}}}, "b"},
      {"---basedir: /x\n  ---  \nb", {{"basedir", {"/x"}}}, "b"},
      {"---\n\n\nno colon\n: v\nk:\n  \n---\nb\n\nc\n", {}, "b\n\nc"},
      {"---\nbasedir: /a\nno closing line", {}, "---\nbasedir: /a\nno closing line"},
      {"\xEF\xBB\xBFplain text ", {}, "\xEF\xBB\xBFplain text"},
      {" ---\nk: v\n---\nb", {}, "---\nk: v\n---\nb"},
      {"---\nk: \"quoted\" # c\n---\n\xE3\x80\x80x\xC2\xA0", {{"k", {"\"quoted\" # c"}}}, "x"},
  };
  for (const auto& c : cases) {
    const FrontMatterText fm = parse_front_matter_lines(c.text);
    EXPECT_EQ(fm.keys, c.keys) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

// Trailing and doubled slashes are dropped, so "/" becomes "". A leading "~/" is joined to home
// without a doubled slash. Bare "~", "~bob" and "~/..." with no home stay literal. Only the first
// always value counts: "TRUE" and "1" are true, "on" is false.
TEST(FrontMatter, BaseDirectoriesAndAlways) {
  const struct {
    std::string text;
    std::optional<std::string> home;
    std::vector<std::string> dirs;
    bool always;
  } cases[] = {
      {"---\nbasedir: /mnt/x/\nbasedir: /\nbasedir: rel//\n---\nb", std::nullopt, {"/mnt/x", "", "rel"}, false},
      {"---\nbasedir: ~/work/\nbasedir: ~\nbasedir: ~bob/x\n---\nb", "/home/ada/", {"/home/ada/work", "~", "~bob/x"}, false},
      {"---\nbasedir: ~/\n---\nb", "/home/ada", {"/home/ada"}, false},
      {"---\nbasedir: ~/work\n---\nb", std::nullopt, {"~/work"}, false},
      {"---\nalways: TRUE\nalways: no\n---\nb", std::nullopt, {}, true},
      {"---\nalways: 1\n---\nb", std::nullopt, {}, true},
      {"---\nalways: on\n---\nb", std::nullopt, {}, false},
      {"---\nalways: no\nalways: yes\n---\nb", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    const ProjectBrief b = parse_brief_front_matter("/p.md", c.text, c.home);
    EXPECT_EQ(b.base_dirs, c.dirs) << c.text;
    EXPECT_EQ(b.always, c.always) << c.text;
    EXPECT_EQ(b.body, "b");
  }
}

// Specificity is the length of the matched base directory, so "/mnt/clients" gives 12. The cwd is
// compared by components, so "//", "." and a trailing slash do not matter, but "clientsX" does not
// match. Relative and absolute paths never match each other. "" matches anything with 0. With
// several dirs the longest wins, "/a/b" giving 4. always gives 0 when no dir matches.
TEST(Matching, ComponentWiseSpecificity) {
  const struct {
    ProjectBrief b;
    const char* cwd;
    std::optional<std::size_t> spec;
  } cases[] = {
      {brief({"/mnt/clients"}), "/mnt/clients", 12},
      {brief({"/mnt/clients"}), "/mnt/clients/ABCD/api", 12},
      {brief({"/mnt/clients"}), "/mnt//clients/./x/", 12},
      {brief({"/mnt/clients"}), "/mnt/clientsX", std::nullopt},
      {brief({"/mnt/clients"}), "mnt/clients", std::nullopt},
      {brief({"rel/dir"}), "rel/dir/x", 7},
      {brief({"rel/dir"}), "/rel/dir", std::nullopt},
      {brief({""}), "/anything", 0},
      {brief({""}), "relative", 0},
      {brief({"/a", "/a/b"}), "/a/b/c", 4},
      {brief({"/mnt/x"}, true), "/elsewhere", 0},
      {brief({"/mnt/x"}, true), "/mnt/x/y", 6},
      {brief({}, false), "/", std::nullopt},
      {brief({}, true), "rel", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(longest_prefix_match(c.b, c.cwd), c.spec) << c.cwd;
}

// "/x.md" does not match and is left out. The always briefs come first in path order, then the
// matches with specificity 0, 2 and 4.
TEST(Matching, SelectionOrderAndBudget) {
  const std::vector<ProjectBrief> all = {
      brief({"/a/b"}, false, "/z/2.md", std::string(2000, 'c')),
      brief({"/a"}, false, "/z/1.md", std::string(2500, 'b')),
      brief({""}, false, "/z/0.md", std::string(3000, 'a')),
      brief({}, true, "/y/b.md", "B"),
      brief({}, true, "/y/a.md", "A"),
      brief({"/q"}, false, "/x.md", "never"),
  };
  const auto sel = select_briefs_for_cwd(all, "/a/b/c");
  ASSERT_EQ(sel.size(), 5u);
  const char* order[] = {"/y/a.md", "/y/b.md", "/z/0.md", "/z/1.md", "/z/2.md"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sel[i].get().path, order[i]);

  // Budget trace: each kept brief costs its length plus 2 for its separator. The walk starts from
  // the last brief: 2002 + 2502 = 4504, and adding 3002 would exceed 6000. So "a" is omitted, and
  // the kept briefs keep their original order.
  const std::vector<std::reference_wrapper<const ProjectBrief>> three = {sel[2], sel[3], sel[4]};
  EXPECT_EQ(brief_budget_join(three, 6000), std::string(2500, 'b') + "\n\n" + std::string(2000, 'c') +
                                                "\n\n(1 more project brief(s) omitted \xE2\x80\x94 over the "
                                                "6000-character budget)");
  // The first brief over the budget ends the walk, even when a smaller one would fit.
  EXPECT_EQ(brief_budget_join(sel, 6000), std::string(2500, 'b') + "\n\n" + std::string(2000, 'c') +
                                              "\n\n(3 more project brief(s) omitted \xE2\x80\x94 over the "
                                              "6000-character budget)");
  // Exactly at the budget still fits.
  EXPECT_EQ(brief_budget_join(three, 4504), std::string(2500, 'b') + "\n\n" + std::string(2000, 'c') +
                                                "\n\n(1 more project brief(s) omitted \xE2\x80\x94 over the "
                                                "4504-character budget)");
  // A single brief over the budget is returned whole, with no note.
  const ProjectBrief big = brief({""}, false, "/big.md", std::string(9000, 'x'));
  EXPECT_EQ(brief_budget_join({std::cref(big)}, 6000), std::string(9000, 'x'));
  EXPECT_EQ(brief_budget_join({}, 6000), "");
  EXPECT_EQ(brief_budget_join({sel[0], sel[1]}, 6000), "A\n\nB");
}

// The text between START and END is returned trimmed. END before START, or START with no END,
// leaves the input unchanged and untrimmed. The built-in brief is the spliced part of its
// document, which is over 200 bytes longer.
TEST(Markers, SpliceAndBuiltIn) {
  EXPECT_EQ(splice_brief_markers("pre <!-- BRIEF-START --> \n in \n<!-- BRIEF-END --> post"), "in");
  EXPECT_EQ(splice_brief_markers("x <!-- BRIEF-END --> <!-- BRIEF-START --> y"), "x <!-- BRIEF-END --> <!-- BRIEF-START --> y");
  EXPECT_EQ(splice_brief_markers(" only <!-- BRIEF-START --> start "), " only <!-- BRIEF-START --> start ");
  const std::string_view b = builtin_agent_brief();
  EXPECT_TRUE(b.starts_with("You are one tab among several. Other agents are running beside you, and you can\n"));
  EXPECT_TRUE(b.ends_with("or `/usr/share/doc/quorvane/` on a machine that only has the package."));
  EXPECT_EQ(b.find("BRIEF-"), std::string_view::npos);
  EXPECT_NE(builtin_agent_brief_document().find("<!-- BRIEF-START -->"), std::string_view::npos);
  EXPECT_GT(builtin_agent_brief_document().size(), b.size() + 200);
}

TEST(Payload, CompactHookAnswer) {
  EXPECT_EQ(session_start_payload("a\"b"),
            R"({"hookSpecificOutput":{"additionalContext":"a\"b","hookEventName":"SessionStart"}})");
  EXPECT_EQ(session_start_payload("l1\nl2\t\x01 \xE2\x80\x94"),
            "{\"hookSpecificOutput\":{\"additionalContext\":\"l1\\nl2\\t\\u0001 \xE2\x80\x94\","
            "\"hookEventName\":\"SessionStart\"}}");
  EXPECT_EQ(session_brief_text("A", ""), "A");
  EXPECT_EQ(session_brief_text("A", "P"), "A\n\nP");
}

// Machine briefs come before user briefs, each in path order, so "a.MD" precedes "b.md" and the
// .md suffix match ignores case. ".md", ".markdown", a blank body, invalid UTF-8 and a directory
// named dir.md are all skipped. "/w/x" picks up U through its basedir, while "/v" gets only the
// always briefs.
TEST_F(BriefTree, LoadsMachineThenUserInPathOrder) {
  machine_brief("b.md", "---\nalways: yes\n---\nB");
  machine_brief("a.MD", "---\nalways: yes\n---\nA");
  machine_brief(".md", "---\nalways: yes\n---\nhidden");
  machine_brief("c.markdown", "---\nalways: yes\n---\nC");
  machine_brief("blank.md", "---\nalways: yes\n---\n \n\t\n");
  machine_brief("bad.md", "---\nalways: yes\n---\n\xff");
  fs::create_directories(roots_.machine_root / "briefs" / "dir.md");
  user_brief("u.md", "---\nbasedir: /w\n---\nU");
  const std::vector<ProjectBrief> briefs = load_project_briefs(roots_);
  ASSERT_EQ(briefs.size(), 3u);
  EXPECT_EQ(briefs[0].body, "A");
  EXPECT_EQ(briefs[1].body, "B");
  EXPECT_EQ(briefs[2].body, "U");
  EXPECT_EQ(briefs[2].path, roots_.config_root / "quorvane" / "briefs" / "u.md");
  EXPECT_EQ(assemble_session_brief("/w/x", roots_), "A\n\nB\n\nU");
  EXPECT_EQ(assemble_session_brief("/v", roots_), "A\n\nB");
  EXPECT_EQ(brief_dirs(roots_), (std::vector<fs::path>{roots_.machine_root / "briefs",
                                                        roots_.config_root / "quorvane" / "briefs"}));
}

// Absent brief directories give no briefs and an empty session brief, not an error.
TEST_F(BriefTree, MissingDirectoriesGiveNothing) {
  EXPECT_TRUE(load_project_briefs(roots_).empty());
  EXPECT_EQ(assemble_session_brief("/", roots_), "");
}

// Lookup order is config_root/agent-brief.md, then machine_root/agent-brief.md, then the built-in
// brief; the file under config_root/quorvane is not read. A file whose trimmed or spliced text is
// empty falls through. A START with no END is used whole, trimmed. Invalid UTF-8 also falls
// through.
TEST_F(BriefTree, AgentBriefLookupFallsThrough) {
  EXPECT_EQ(load_agent_brief_md(roots_), builtin_agent_brief());
  put(roots_.config_root / "quorvane" / "agent-brief.md", "not read here");
  EXPECT_EQ(load_agent_brief_md(roots_), builtin_agent_brief());
  put(roots_.machine_root / "agent-brief.md", "notes <!-- BRIEF-START -->\n machine \n<!-- BRIEF-END --> notes");
  EXPECT_EQ(load_agent_brief_md(roots_), "machine");
  put(roots_.config_root / "agent-brief.md", " \n\t ");
  EXPECT_EQ(load_agent_brief_md(roots_), "machine");
  put(roots_.config_root / "agent-brief.md", "<!-- BRIEF-START --> <!-- BRIEF-END -->");
  EXPECT_EQ(load_agent_brief_md(roots_), "machine");
  put(roots_.config_root / "agent-brief.md", "\n user <!-- BRIEF-START --> whole \n");
  EXPECT_EQ(load_agent_brief_md(roots_), "user <!-- BRIEF-START --> whole");
  put(roots_.machine_root / "agent-brief.md", "\xff");
  put(roots_.config_root / "agent-brief.md", "");
  EXPECT_EQ(load_agent_brief_md(roots_), builtin_agent_brief());
}

}  // namespace
}  // namespace quorvane::agents
