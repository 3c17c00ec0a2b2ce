/*
 * Checks how a path typed by a user is turned into a file inside a tab's inbox or outbox, against
 * real throw-away trees. check_box_path trims and judges the text and returns either a BoxRefusal,
 * with an HTTP-style status and message, or a BoxPath holding the resolved remainder under the cwd
 * and its canonical form. open_box_file then opens a BoxPath, and open_beneath opens relative to a
 * folder descriptor. The order is check first, then open, and the open is tested for holding even
 * when the tree changes in between. Name trimming and refusal quoting are covered first, since
 * refusal messages depend on them.
 */
#include "boxes/box_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "box_fixture.h"
#include "boxes/box_names.h"
#include "lib/debug_quote.h"

namespace quorvane::boxes {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

TEST(BoxNames, SafeBasename) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  report.pdf  ", "report.pdf"},
      {"../x", "x"},
      {"a/b.txt", "b.txt"},
      {"dir/", "dir"},
      {"a/./", "a"},
      {"a//b", "b"},
      {"\xE2\x80\x83name\t", "name"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"x/..", std::nullopt},
      {"./", std::nullopt},
  };
  // safe_basename keeps only the last component after trimming blanks. It gives nothing when that
  // component is empty, "." or "..", so "x/.." is refused rather than climbing.
  for (const Case& c : cases) EXPECT_EQ(safe_basename(c.in), c.out) << c.in;
  EXPECT_TRUE(is_box_name("inbox"));
  EXPECT_TRUE(is_box_name("outbox"));
  // Box names match exactly: case and a trailing slash both matter.
  EXPECT_FALSE(is_box_name("Inbox"));
  EXPECT_FALSE(is_box_name("outbox/"));
}

TEST(BoxPath, RefusalQuoting) {
  EXPECT_EQ(lib::debug_quote_invisible("docs/a"), "\"docs/a\"");
  EXPECT_EQ(lib::debug_quote_invisible("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
  EXPECT_EQ(lib::debug_quote_invisible(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(lib::debug_quote_invisible("\x01\x7f\xC2\x85"), "\"\\u{1}\\u{7f}\\u{85}\"");
  EXPECT_EQ(lib::debug_quote_invisible("caf\xC3\xA9 \xE2\x80\x8B"), "\"caf\xC3\xA9 \\u{200b}\"");
  EXPECT_EQ(lib::debug_quote_invisible("it's"), "\"it's\"");
}

// Every check of the ordered table, against a real tree.
TEST(BoxPath, EveryCheckInOrder) {
  TempTree t;
  const std::string cwd = t.path("work").string();
  t.write("work/outbox/a/x.txt", "x");
  t.write("work/inbox/in.txt", "in");
  t.write("work/secret.txt", "s");
  t.write("outside.txt", "o");
  t.link("work/outbox/to-cwd", t.path("work/secret.txt"));
  t.link("work/outbox/to-outside", t.path("outside.txt"));
  t.link("work/outbox/abs-in-box", t.path("work/inbox/in.txt"));
  t.link("work/outbox/rel-in-box", "a/x.txt");
  t.link("work/docs", t.path("work/outbox"));
  t.write("work/outbox/ lead.txt", "l");
  t.write("work/outbox/trail.txt ", "t");
  t.write("work/outbox /f", "f");

  struct Case {
    std::string requested;
    int status;  // 0: accepted
    std::string message_or_remainder;
  };
  // kGot separates the refusal text from the quoted request, as the docs/a row shows.
  const std::string got = std::string(kGot);
  // The rows follow the order of the checks. Blank text comes first, then NUL, absolute paths
  // (checked after trimming, so " /outbox" counts), the box prefix ("./" is not normalised away),
  // parent components (refused even when they resolve back inside a box), existence, and links
  // leaving the cwd or the two boxes. Links that land inside either box are accepted, and the
  // remainder names the link's target.
  const Case cases[] = {
      {"   ", 400, "empty path"},
      {std::string("outbox/a\0b", 10), 400, "path contains NUL"},
      {"/etc/passwd", 400, "absolute paths rejected"},
      {" /outbox/a/x.txt", 400, "absolute paths rejected"},
      {"./outbox/a/x.txt", 400, "path must start with inbox/ or outbox/"},
      {"../work/outbox/a/x.txt", 400, "path must start with inbox/ or outbox/"},
      {"docs/a", 400, "path must start with inbox/ or outbox/" + got + "\"docs/a\""},
      {"outbox/../secret", 400, "path contains ParentDir; only normal components allowed"},
      {"inbox/../outbox/a/x.txt", 400, "path contains ParentDir; only normal components allowed"},
      {"inbox/missing", 404, "file not found"},
      {"outbox/to-outside", 403, "symlink escapes the tab's cwd"},
      {"outbox/to-cwd", 403, "symlink escapes the sandbox dirs"},
      {"outbox", 0, "outbox"},
      {"outbox//a/./x.txt", 0, "outbox/a/x.txt"},
      {"  outbox/a/x.txt\n", 0, "outbox/a/x.txt"},
      {"outbox/abs-in-box", 0, "inbox/in.txt"},
      {"outbox/rel-in-box", 0, "outbox/a/x.txt"},
      // Names with blanks at either end are reached as stored; blanks that
      // name nothing are trimmed, and only a file inside a box counts.
      {"outbox/ lead.txt", 0, "outbox/ lead.txt"},
      {"outbox/trail.txt ", 0, "outbox/trail.txt "},
      {"outbox/trail.txt", 404, "file not found"},
      {"outbox/a/x.txt \t", 0, "outbox/a/x.txt"},
      {"outbox ", 0, "outbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto r = check_box_path(cwd, c.requested);
    if (c.status != 0) {
      ASSERT_TRUE(std::holds_alternative<BoxRefusal>(r));
      EXPECT_EQ(std::get<BoxRefusal>(r).status, c.status);
      EXPECT_EQ(std::get<BoxRefusal>(r).message, c.message_or_remainder);
    } else {
      // gtest streams this message only when the assertion fails, so std::get of the refusal runs
      // only when r holds one.
      ASSERT_TRUE(std::holds_alternative<BoxPath>(r)) << std::get<BoxRefusal>(r).message;
      const BoxPath& p = std::get<BoxPath>(r);
      EXPECT_EQ(p.remainder, c.message_or_remainder);
      // This equality holds because TempTree gives a canonical root, so cwd is already the
      // canonical prefix.
      EXPECT_EQ(p.canonical, cwd + "/" + c.message_or_remainder);
    }
  }
  // When the cwd itself is missing, the result is 404 "cwd unreadable", not the plain "file not
  // found".
  auto gone = check_box_path(t.path("missing-cwd").string(), "outbox/a/x.txt");
  ASSERT_TRUE(std::holds_alternative<BoxRefusal>(gone));
  EXPECT_EQ(std::get<BoxRefusal>(gone).status, 404);
  EXPECT_EQ(std::get<BoxRefusal>(gone).message, "cwd unreadable");
}

// A cwd reached through a link is decided on its canonical path.
TEST(BoxPath, CwdThroughLink) {
  TempTree t;
  t.write("real/outbox/f", "f");
  t.link("alias", t.path("real"));
  auto r = check_box_path(t.path("alias").string(), "outbox/f");
  ASSERT_TRUE(std::holds_alternative<BoxPath>(r));
  // The canonical path names the real folder, not the alias that was passed in.
  EXPECT_EQ(std::get<BoxPath>(r).canonical, t.path("real/outbox/f").string());
}

// Runs check_box_path, passes any refusal through unchanged, and otherwise opens the accepted
// path.
std::variant<OpenedFile, BoxRefusal> open_requested(const std::string& cwd, const std::string& rel) {
  auto r = check_box_path(cwd, rel);
  if (auto* refusal = std::get_if<BoxRefusal>(&r)) return *refusal;
  return open_box_file(std::get<BoxPath>(r));
}

TEST(BoxPath, OpensOnlyRegularFiles) {
  TempTree t;
  const std::string cwd = t.path("w").string();
  t.write("w/outbox/f.txt", "hello");
  ASSERT_EQ(::mkfifo(t.path("w/outbox/pipe").c_str(), 0600), 0);
  fs::create_directories(t.path("w/outbox/dir"));

  auto f = open_requested(cwd, "outbox/f.txt");
  ASSERT_TRUE(std::holds_alternative<OpenedFile>(f));
  EXPECT_EQ(std::get<OpenedFile>(f).size, 5u);
  char buf[8] = {};
  // The read returns all 5 bytes, so the descriptor starts at offset 0 and the reported size
  // matches the content.
  EXPECT_EQ(::read(std::get<OpenedFile>(f).fd.get(), buf, sizeof buf), 5);

  // A pipe is refused without blocking on it; a folder is refused too.
  for (const char* rel : {"outbox/pipe", "outbox/dir", "outbox"}) {
    auto r = open_requested(cwd, rel);
    ASSERT_TRUE(std::holds_alternative<BoxRefusal>(r)) << rel;
    EXPECT_EQ(std::get<BoxRefusal>(r).status, 403);
    EXPECT_EQ(std::get<BoxRefusal>(r).message, "not a regular file");
  }
}

// After the decision, an element swapped for a link is not followed: the
// open fails instead of reading outside.
TEST(BoxPath, LinkSwappedAfterCheckIsNotFollowed) {
  TempTree t;
  const std::string cwd = t.path("w").string();
  t.write("w/outbox/sub/f.txt", "inside");
  t.write("elsewhere/f.txt", "outside");
  auto r = check_box_path(cwd, "outbox/sub/f.txt");
  ASSERT_TRUE(std::holds_alternative<BoxPath>(r));
  // Once the check has passed, sub is swapped for a link to a folder that does hold an f.txt, so
  // opening the canonical string through links would succeed. A 404 proves that it is not opened
  // that way.
  fs::rename(t.path("w/outbox/sub"), t.path("w/outbox/old"));
  t.link("w/outbox/sub", t.path("elsewhere"));
  auto opened = open_box_file(std::get<BoxPath>(r));
  ASSERT_TRUE(std::holds_alternative<BoxRefusal>(opened));
  EXPECT_EQ(std::get<BoxRefusal>(opened).status, 404);
  EXPECT_EQ(std::get<BoxRefusal>(opened).message, "file not found");
}

TEST(BoxPath, OpenBeneathRefusesLinksAndEscapes) {
  TempTree t;
  t.write("w/outbox/f", "f");
  t.link("w/outbox/l", "f");
  // An O_PATH handle is enough to serve as the base folder for the relative opens.
  const lib::UniqueFd dir(::open(t.path("w").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(std::holds_alternative<lib::UniqueFd>(open_beneath(dir.get(), "outbox/f", O_RDONLY)));
  // Each path is refused: a link, even one pointing inside; a climb above the base; an absolute
  // path; and a climb that comes back inside. A refusal returns the int alternative instead of a
  // descriptor.
  for (const char* rel : {"outbox/l", "../w/outbox/f", "/etc/passwd", "outbox/../../w/outbox/f"}) {
    EXPECT_TRUE(std::holds_alternative<int>(open_beneath(dir.get(), rel, O_RDONLY))) << rel;
  }
}

}  // namespace
}  // namespace quorvane::boxes
