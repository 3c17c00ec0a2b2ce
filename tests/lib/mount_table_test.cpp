// Reading a mount table for what changes where a path leads.
#include "lib/mount_table.h"
#include "lib/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql = quorvane::lib;

namespace {

const char kTable[] =
    "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "not a mount line\n"
    "x 1 0:5 / /bad rw - tmpfs t rw\n"
    "41 1 0:40 /sub /mnt/a\\040b\\134c rw - fuse srv rw\n"
    "42 41 0:41 / /mnt/a\\040b\\134c/in rw - tmpfs t rw";

TEST(MountTable, EntriesAreReadWithTheirPointsDecoded) {
  const std::vector<ql::MountEntry> got = ql::parse_mount_table(kTable);
  const std::vector<ql::MountEntry> want = {
      {1, "/"}, {22, "/proc"}, {41, "/mnt/a b\\c"}, {42, "/mnt/a b\\c/in"}};
  EXPECT_EQ(got, want);
}

TEST(MountTable, TheChangedPointsAreWhereAMountCameWentOrMoved) {
  const std::vector<ql::MountEntry> before = {{1, "/"}, {5, "/a"}, {6, "/b"}, {7, "/c"}};
  const std::vector<ql::MountEntry> after = {{1, "/"}, {6, "/b"}, {7, "/d"}, {8, "/a"}, {9, "/e"}};
  EXPECT_EQ(ql::changed_mount_points(before, after), (std::vector<std::string>{"/a", "/c", "/d", "/e"}));
  EXPECT_TRUE(ql::changed_mount_points(after, after).empty());
}

TEST(MountTable, APathLiesAtOrBelowAPointComponentByComponent) {
  struct Case {
    const char* path;
    const char* point;
    bool under;
  } const cases[] = {
      {"/w/a", "/w/a", true},  {"/w/a/b", "/w/a", true}, {"/w/ab", "/w/a", false}, {"/w", "/w/a", false},
      {"/w/a", "/", true},     {"/w/a", "/w/a/", true},  {"relative", "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ql::at_or_below(c.path, c.point), c.under) << c.path << " " << c.point;
  const std::vector<ql::MountEntry> table = ql::parse_mount_table(kTable);
  EXPECT_EQ(ql::mount_point_of(table, "/mnt/a b\\c/in/x"), "/mnt/a b\\c/in");
  EXPECT_EQ(ql::mount_point_of(table, "/mnt/a b\\cd"), "/");
  EXPECT_EQ(ql::mount_point_of({}, "/x"), "/");
}

}  // namespace
