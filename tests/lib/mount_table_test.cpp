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
  const std::vector<ql::MountEntry> got = ql::MountTable(kTable).entries();
  const std::vector<ql::MountEntry> want = {
      {1, "/"}, {22, "/proc"}, {41, "/mnt/a b\\c"}, {42, "/mnt/a b\\c/in"}};
  EXPECT_EQ(got, want);
}

// A table as the system writes it, from (id, point as spelt) pairs.
ql::MountTable table_of(const std::vector<std::pair<int, std::string>>& entries) {
  std::string text;
  for (const auto& [id, point] : entries) text += std::to_string(id) + " 1 0:5 / " + point + " rw - tmpfs t rw\n";
  return ql::MountTable(text);
}

TEST(MountTable, TheChangedPointsAreWhereAMountCameWentOrMoved) {
  const ql::MountTable before = table_of({{1, "/"}, {5, "/a"}, {6, "/b"}, {7, "/c"}, {10, "/x\\040y"}});
  // Listed in another order, one moved, one gone, two new, one of them at
  // a point whose spelling needs decoding.
  const ql::MountTable after =
      table_of({{9, "/e\\011f"}, {1, "/"}, {6, "/b"}, {7, "/d"}, {8, "/a"}, {10, "/x\\040y"}});
  EXPECT_EQ(ql::changed_mount_points(before, after), (std::vector<std::string>{"/a", "/c", "/d", "/e\tf"}));
  EXPECT_TRUE(ql::changed_mount_points(after, after).empty());
  EXPECT_TRUE(ql::changed_mount_points(after, table_of({{10, "/x\\040y"}, {8, "/a"}, {7, "/d"}, {6, "/b"},
                                                         {1, "/"}, {9, "/e\\011f"}}))
                  .empty())
      << "the same mounts listed in another order";
  EXPECT_EQ(ql::changed_mount_points(ql::MountTable(), before),
            (std::vector<std::string>{"/", "/a", "/b", "/c", "/x y"}));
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
  const ql::MountTable table(kTable);
  EXPECT_EQ(table.mount_point_of("/mnt/a b\\c/in/x"), "/mnt/a b\\c/in");
  EXPECT_EQ(table.mount_point_of("/mnt/a b\\c/in/"), "/mnt/a b\\c/in");
  EXPECT_EQ(table.mount_point_of("/mnt/a b\\c"), "/mnt/a b\\c");
  EXPECT_EQ(table.mount_point_of("/mnt/a b\\cd"), "/");
  EXPECT_EQ(table.mount_point_of("/proc/1"), "/proc");
  EXPECT_EQ(ql::MountTable().mount_point_of("/x"), "/");
}

}  // namespace
