// `brief` outputs over temporary brief roots.
#include "cli/cmd_brief.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "capture.h"
#include "cli/client_handlers.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

// Each test gets its own mkdtemp directory under the system temp dir. roots_ points at its etc and
// cfg subdirectories, and neither exists until a test writes into it, so "absent" is the starting
// state.
class BriefCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-brief-cmd-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place, which is why the buffer passed in must be the
    // string's own writable data.
    root_ = ::mkdtemp(tmpl.data());
    roots_ = {root_ / "etc", root_ / "cfg"};
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Parses words the way the brief CLI does, then renders with the given working directory and the
  // fixture's roots rather than the real ones.
  std::string out(std::vector<std::string> words, const fs::path& cwd) {
    auto parsed = BriefCli::parse_words(words);
    EXPECT_TRUE(std::holds_alternative<BriefCli>(parsed));
    return brief_output(std::get<BriefCli>(parsed), cwd, roots_);
  }
  fs::path root_;
  agents::BriefRoots roots_;
};

TEST_F(BriefCmd, NoBriefDirectories) {
  // With neither directory present, both are listed as absent and nothing matches /x. The --json
  // flag leaves the listing form unchanged.
  const std::string expected = "brief directories:\n  " + (roots_.machine_root / "briefs").string() +
                               " (absent)\n  " + (roots_.config_root / "quorvane/briefs").string() +
                               " (absent)\n0 brief file(s) loaded\nno project brief matches /x\n";
  EXPECT_EQ(out({"--list"}, "/x"), expected);
  EXPECT_EQ(out({"--list", "--json"}, "/x"), expected);
  // Without --list, only the builtin brief is printed, either plain or wrapped as a session-start
  // payload under --json.
  EXPECT_EQ(out({}, "/x"), std::string(agents::builtin_agent_brief()) + "\n");
  EXPECT_EQ(out({"--json"}, "/x"), agents::session_start_payload(agents::builtin_agent_brief()) + "\n");
  // A brief directory that is a plain file is absent too.
  put(roots_.machine_root / "briefs", "file");
  // The machine briefs path now exists as a regular file but is still reported absent, and the
  // config root line follows it.
  EXPECT_NE(out({"-l"}, "/x").find("/briefs (absent)\n  " + roots_.config_root.string()), std::string::npos);
}

// The basedirs /, /a and /a/b all match /a/b/c, with bodies of 3000, 2500 and 2000 characters. The
// two most specific fit together (4500), but adding the 3000-character root brief would pass 6000.
// So the root brief is the one omitted, and the kept ones still print least specific first.
TEST_F(BriefCmd, ThreeNestedBriefsOverTheBudget) {
  const fs::path dir = roots_.config_root / "quorvane" / "briefs";
  put(dir / "1.md", "---\nbasedir: /\n---\n" + std::string(3000, 'a'));
  put(dir / "2.md", "---\nbasedir: /a\n---\n" + std::string(2500, 'b'));
  // Brief 3 declares two basedirs: one with a trailing slash, one holding a quote and a backslash.
  put(dir / "3.md", "---\nbasedir: /a/b/\nbasedir: /w\"q\\\n---\n" + std::string(2000, 'c'));
  const std::string text = out({"--cwd", "/a/b/c"}, "/a/b/c");
  EXPECT_TRUE(text.ends_with("\n\n" + std::string(2000, 'c') +
                             "\n\n(1 more project brief(s) omitted \xE2\x80\x94 over the 6000-character budget)\n"));
  EXPECT_TRUE(text.starts_with(std::string(agents::builtin_agent_brief()) + "\n\n" + std::string(2500, 'b')));
  const std::string listing = out({"--list"}, "/a/b/c");
  // The root basedir "/" is listed as "", and "/a/b/" loses its trailing slash. The quote and
  // backslash come out JSON-escaped inside the brackets.
  const std::string expected_tail = "3 brief file(s) loaded\nmatching /a/b/c (least specific first):\n  " +
                                    (dir / "1.md").string() + " \xE2\x80\x94 baseDir [\"\"]\n  " +
                                    (dir / "2.md").string() + " \xE2\x80\x94 baseDir [\"/a\"]\n  " +
                                    (dir / "3.md").string() + " \xE2\x80\x94 baseDir [\"/a/b\", \"/w\\\"q\\\\\"]\n";
  EXPECT_TRUE(listing.ends_with(expected_tail)) << listing;
  // The config briefs directory shows as a bare line, with no "(absent)" after it.
  EXPECT_NE(listing.find("  " + dir.string() + "\n"), std::string::npos) << listing;
}

// A relative cwd is matched as written, not made absolute. rel.md's "proj" matches "proj/sub", the
// always-on brief matches with an empty baseDir list, and abs.md's "/proj" does not.
TEST_F(BriefCmd, RelativeWorkingDirectoryKeptAsGiven) {
  const fs::path dir = roots_.machine_root / "briefs";
  put(dir / "abs.md", "---\nbasedir: /proj\n---\nABS");
  put(dir / "rel.md", "---\nbasedir: proj\n---\nREL");
  put(dir / "all.md", "---\nalways: yes\n---\nALL");
  const std::string listing = out({"--list", "--cwd", "proj/sub"}, "proj/sub");
  EXPECT_NE(listing.find("matching proj/sub (least specific first):\n  " + (dir / "all.md").string() +
                         " \xE2\x80\x94 baseDir []\n  " + (dir / "rel.md").string() +
                         " \xE2\x80\x94 baseDir [\"proj\"]\n"),
            std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("abs.md \xE2\x80\x94"), std::string::npos);
}

// An unknown option exits with 2 and --help exits with 0; the help text is checked only for one
// phrase.
TEST(BriefRun, ParseFailuresAndHelp) {
  auto c = testing::capture([] { return brief::run(std::vector<std::string>{"--bogus"}); });
  EXPECT_EQ(c.code, 2);
  c = testing::capture([] { return brief::run(std::vector<std::string>{"--help"}); });
  EXPECT_EQ(c.code, 0);
  EXPECT_NE(c.out.find("Where the session would start"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cli
