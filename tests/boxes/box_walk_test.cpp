/*
 * Checks the walk over a box folder, which lists regular files as BoxEntry values (stored path,
 * trimmed name, size, mtime) or only counts them. Both forms apply the same limits: regular files
 * only, a depth bound, a total entry bound, and, for an inbox, hiding upload temporaries at its
 * top level. Two helpers run the listing and the count with the same temporaries setting, so each
 * test can check that the two agree. The listing is sorted before comparison, since the tests do
 * not depend on the walk's order.
 */
#include "boxes/box_walk.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "box_fixture.h"
#include "boxes/box_names.h"

namespace quorvane::boxes {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

std::vector<std::string> listed_paths(const fs::path& dir, UploadTemps temps = UploadTemps::kShown) {
  std::vector<BoxEntry> entries;
  if (temps == UploadTemps::kShown) {
    // The path overload takes no temporaries setting; the inbox test relies on it showing them, so
    // it is used only for kShown.
    list_box_files(dir, "", 0, entries);
  } else {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The descriptor overload takes the setting explicitly. The third argument is the starting
    // depth, as DepthBound shows by passing 9.
    list_box_files(fd, "", 0, entries, {}, temps);
    ::close(fd);
  }
  std::vector<std::string> paths;
  for (const BoxEntry& e : entries) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::uint64_t counted(const fs::path& dir, UploadTemps temps = UploadTemps::kShown) {
  std::uint64_t n = 0;
  // walk_box_dir adds its count to n, so n starts at zero for each call.
  walk_box_dir(dir, 0, n, {}, temps);
  return n;
}

// An inbox hides the files uploads are writing (their temporaries at its
// top level), in its listing and its count; other files of such names, and
// every file of an outbox, are shown.
TEST(BoxWalk, AnInboxHidesItsUploadsUnderWay) {
  TempTree t;
  t.write("box/a.txt", "a");
  // Only this name is hidden. It sits at the top level in the form of a dot, a name, sixteen hex
  // digits and .tmp; .d.tmp lacks the digits, and the sub/ copy is not at the top level.
  t.write("box/.b.txt.0123456789abcdef.tmp", "");
  t.write("box/.d.tmp", "d");
  t.write("box/sub/.c.txt.0123456789abcdef.tmp", "c");
  const std::vector<std::string> all{".b.txt.0123456789abcdef.tmp", ".d.tmp", "a.txt",
                                     "sub/.c.txt.0123456789abcdef.tmp"};
  EXPECT_EQ(upload_temps_of(kInbox), UploadTemps::kHidden);
  EXPECT_EQ(upload_temps_of(kOutbox), UploadTemps::kShown);
  for (const UploadTemps temps : {UploadTemps::kHidden, UploadTemps::kShown}) {
    std::vector<std::string> want = all;
    // In sorted order the hidden temporary comes first ('.' then 'b' sorts before '.' then 'd',
    // and '.' before letters), so erasing begin removes exactly that one.
    if (temps == UploadTemps::kHidden) want.erase(want.begin());
    EXPECT_EQ(listed_paths(t.path("box"), temps), want);
    // The count must agree with the listing in both settings.
    EXPECT_EQ(counted(t.path("box"), temps), want.size());
  }
}

TEST(BoxWalk, ListsRegularFilesOnly) {
  TempTree t;
  t.write("box/a/b/x.txt", "xx");
  t.write("box/a/y.txt", "y");
  t.write("box/z.txt", "zzz");
  t.write("box/  spaced.txt ", "s");
  t.write("secret/s.txt", "s");
  t.link("box/link-file", "/etc/passwd");
  t.link("box/link-dir", t.path("secret"));
  ASSERT_EQ(::mkfifo(t.path("box/pipe").c_str(), 0600), 0);
  // A socket and a name that is not UTF-8.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = t.path("box/sock").string();
  // The address is zero-filled and the path is shorter than sun_path, so the copied path stays
  // NUL-terminated.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  t.write("box/bad\xff.txt", "b");

  // Links to a file and to a folder are not followed, and the fifo, the socket and the non-UTF-8
  // name are skipped. The leading blanks put "  spaced.txt " first in sort order.
  EXPECT_EQ(listed_paths(t.path("box")),
            (std::vector<std::string>{"  spaced.txt ", "a/b/x.txt", "a/y.txt", "z.txt"}));
  EXPECT_EQ(counted(t.path("box")), 4u);

  std::vector<BoxEntry> entries;
  list_box_files(t.path("box"), "", 0, entries);
  const auto x = std::find_if(entries.begin(), entries.end(), [](const BoxEntry& e) { return e.path == "a/b/x.txt"; });
  ASSERT_NE(x, entries.end());
  EXPECT_EQ(x->name, "x.txt");
  EXPECT_EQ(x->size, 2u);
  EXPECT_GT(x->mtime, 0);
  // The path names the file as stored; the display name is trimmed.
  const auto spaced =
      std::find_if(entries.begin(), entries.end(), [](const BoxEntry& e) { return e.path == "  spaced.txt "; });
  ASSERT_NE(spaced, entries.end());
  EXPECT_EQ(spaced->name, "spaced.txt");
  ::close(s);
}

TEST(BoxWalk, DepthBound) {
  TempTree t;
  std::string rel = "box";
  // Each level adds one folder, so file f<n> sits at depth n: eleven files, at depths 0 through
  // 10.
  for (int level = 0; level <= 10; ++level) {
    t.write(rel + "/f" + std::to_string(level), "x");
    rel += "/d" + std::to_string(level + 1);
  }
  // Files at depth 0 .. 8 are listed; depth 9 and 10 are not.
  const std::vector<std::string> paths = listed_paths(t.path("box"));
  EXPECT_EQ(paths.size(), 9u);
  EXPECT_EQ(counted(t.path("box")), 9u);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "d1/d2/d3/d4/d5/d6/d7/d8/f8"), paths.end());

  std::vector<BoxEntry> deep;
  // Starting at depth 9 lists nothing, not even the top file, so the bound counts from the depth
  // passed in, not from this folder.
  list_box_files(t.path("box"), "", 9, deep);
  EXPECT_TRUE(deep.empty());
}

TEST(BoxWalk, EntryBound) {
  TempTree t;
  fs::create_directories(t.path("box/sub"));
  // Odd i go to box/ and even i to box/sub/, so each folder gets 1250 empty files, 2500 in all.
  for (int i = 0; i < 2500; ++i) {
    const std::string dir = i % 2 ? "box/" : "box/sub/";
    const int fd = ::open(t.path(dir + "f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Both the listing and the count stop at exactly kBoxMaxEntries, never above it.
  EXPECT_EQ(listed_paths(t.path("box")).size(), kBoxMaxEntries);
  EXPECT_EQ(counted(t.path("box")), kBoxMaxEntries);
}

TEST(BoxWalk, UnreadableFolderListsNothing) {
  TempTree t;
  // A folder that does not exist gives an empty listing and a zero count instead of an error.
  EXPECT_TRUE(listed_paths(t.path("missing")).empty());
  EXPECT_EQ(counted(t.path("missing")), 0u);
}

}  // namespace
}  // namespace quorvane::boxes
