// Reading a mount table for what changes where a path leads.
#include "lib/mount_table.h"
#include "lib/paths.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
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

// A mount replaced at the same point may get the freed id again: the two
// readings differ there wherever the entry differs, not only by its id and
// point.
TEST(MountTable, AnEntryThatKeepsItsIdAndPointChangesWhereItIsListedOtherwise) {
  const std::string root = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const std::string was = "30 1 0:40 / /w/d rw,relatime shared:5 - tmpfs cover rw\n";
  struct Case {
    const char* what;
    const char* now;  // entry 30 at /w/d, listed otherwise
  } const cases[] = {
      {"device", "30 1 8:1 / /w/d rw,relatime shared:5 - tmpfs cover rw\n"},
      {"root", "30 1 0:40 /d /w/d rw,relatime shared:5 - tmpfs cover rw\n"},
      {"source", "30 1 0:40 / /w/d rw,relatime shared:5 - tmpfs other rw\n"},
      {"parent", "30 2 0:40 / /w/d rw,relatime shared:5 - tmpfs cover rw\n"},
      {"options", "30 1 0:40 / /w/d ro,relatime shared:5 - tmpfs cover ro\n"},
      {"type", "30 1 0:40 / /w/d rw,relatime shared:5 - ext4 cover rw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ql::changed_mount_points(ql::MountTable(root + was), ql::MountTable(root + c.now)),
              std::vector<std::string>{"/w/d"});
  }
  EXPECT_TRUE(ql::changed_mount_points(ql::MountTable(was + root), ql::MountTable(root + was)).empty())
      << "listed in another order";
}

// The device a path through a point reaches is the mount's on top there.
TEST(MountTable, ThePointsDeviceIsTheMountsOnTopThere) {
  const ql::MountTable table(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "13 12 0:51 / /w rw - tmpfs c rw\n"  // on top of 12, though listed first
      "7 1 8:1 /w /w rw - ext4 /dev/sda1 rw\n"
      "12 7 0:50 / /w rw - tmpfs b rw\n"
      "20 7 x:y / /odd rw - tmpfs d rw\n");
  EXPECT_EQ(table.device_at("/"), std::optional<std::uint64_t>(makedev(8, 1)));
  EXPECT_EQ(table.device_at("/w"), std::optional<std::uint64_t>(makedev(0, 51)));
  EXPECT_EQ(table.device_at("/odd"), std::nullopt) << "a device it cannot read";
  EXPECT_EQ(table.device_at("/none"), std::nullopt);
  EXPECT_EQ(ql::MountTable().device_at("/"), std::nullopt);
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
