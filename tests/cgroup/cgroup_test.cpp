// Control-group set-up and per-tab leaves against fixture trees in a
// temporary directory (never the host's /sys/fs/cgroup). Control files that
// a real cgroup2 tree would hold are created by the fixture; the code under
// test must never create them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "cgroup/control_files.h"
#include "cgroup/root_cell.h"
#include "cgroup/setup.h"
#include "cgroup/tab_leaves.h"
#include "lib/file_io.h"

namespace quorvane::cgroup {
namespace {

namespace fs = std::filesystem;

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-cgroup-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    mount_ = root_ / "mount";
    fs::create_directories(mount_ / "user" / "daemon");
    own_ = mount_ / "user" / "daemon";
    host_.mount = mount_;
    host_.self_cgroup_file = root_ / "self_cgroup";
    host_.is_cgroup2 = [this](const fs::path&) { return cgroup2_; };
    host_.self_pid = [] { return pid_t{4242}; };
    write(host_.self_cgroup_file, "12:pids:/x\n0::/user/daemon\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // The files the kernel would provide in the daemon's directory.
  void kernel_files() {
    fs::create_directories(own_ / "supervisor");
    write(own_ / "supervisor" / "cgroup.procs", "");
    write(own_ / "cgroup.subtree_control", "");
  }

  fs::path root_, mount_, own_;
  CgroupHost host_;
  bool cgroup2_ = true;
};

TEST(CgroupSelf, OwnGroupDirFromTheV2Line) {
  const fs::path mount = "/m";
  EXPECT_EQ(own_group_dir("0::/a/b\n", mount), fs::path("/m/a/b"));
  EXPECT_EQ(own_group_dir("1:cpu:/x\r\n0::///a\r\n", mount), fs::path("/m/a"));
  EXPECT_EQ(own_group_dir("0::/\n", mount), mount);
  EXPECT_EQ(own_group_dir("0::", mount), mount);
  EXPECT_EQ(own_group_dir("4:memory:/x\n1:name=systemd:/\n", mount), std::nullopt);
  EXPECT_EQ(own_group_dir("", mount), std::nullopt);
}

TEST_F(CgroupTree, PreparesAWritableCgroup2Subtree) {
  kernel_files();
  const auto found = find_cgroup_root(host_);
  ASSERT_EQ(found, own_);
  EXPECT_FALSE(fs::exists(own_ / "quorvane.probe"));
  EXPECT_EQ(lib::read_whole_file(own_ / "supervisor" / "cgroup.procs"), "4242");
  // Three separate writes; the fixture's plain file keeps the last.
  EXPECT_EQ(lib::read_whole_file(own_ / "cgroup.subtree_control"), "+pids");
}

TEST_F(CgroupTree, OtherFileSystemsAreLeftUntouched) {
  kernel_files();
  cgroup2_ = false;
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  EXPECT_FALSE(fs::exists(own_ / "quorvane.probe"));
  EXPECT_EQ(lib::read_whole_file(own_ / "supervisor" / "cgroup.procs"), "");
}

TEST_F(CgroupTree, AbsentWithoutV2LineOrDirectory) {
  write(host_.self_cgroup_file, "4:memory:/x\n");
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  write(host_.self_cgroup_file, "0::/missing\n");
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  host_.self_cgroup_file = root_ / "unreadable";
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
}

TEST_F(CgroupTree, ExistingProbeMeansNotWritable) {
  kernel_files();
  fs::create_directory(own_ / "quorvane.probe");
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  EXPECT_EQ(lib::read_whole_file(own_ / "supervisor" / "cgroup.procs"), "");
}

TEST_F(CgroupTree, NoControlFileIsCreatedWhenTheKernelHasNone) {
  // Without the kernel's cgroup.procs the move fails: no root, and no file
  // appears where the kernel would have one.
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  EXPECT_TRUE(fs::is_directory(own_ / "supervisor"));
  EXPECT_FALSE(fs::exists(own_ / "supervisor" / "cgroup.procs"));
  EXPECT_FALSE(fs::exists(own_ / "cgroup.subtree_control"));
}

TEST_F(CgroupTree, ReapsOnlyTabLeaves) {
  fs::create_directories(own_ / "tab-a");
  fs::create_directories(own_ / "tab-b");
  write(own_ / "tab-b" / "cgroup.kill", "");  // keeps tab-b from being removed
  fs::create_directories(own_ / "other");
  fs::create_directories(own_ / "supervisor");
  EXPECT_EQ(reap_stale_leaves(own_), 2u);
  EXPECT_FALSE(fs::exists(own_ / "tab-a"));
  EXPECT_TRUE(fs::exists(own_ / "tab-b"));
  EXPECT_EQ(lib::read_whole_file(own_ / "tab-b" / "cgroup.kill"), "1");
  EXPECT_FALSE(fs::exists(own_ / "tab-a" / "cgroup.kill"));
  EXPECT_TRUE(fs::exists(own_ / "other"));
  EXPECT_TRUE(fs::exists(own_ / "supervisor"));
  EXPECT_EQ(reap_stale_leaves(root_ / "nowhere"), 0u);
}

// The only test that sets the process-wide cell.
TEST_F(CgroupTree, ReadOnlySetUpReapsNothingAndFixesTheCell) {
  kernel_files();
  fs::create_directories(own_ / "tab-old");
  EXPECT_EQ(setup_cgroups(host_, /*read_only=*/true), own_);
  EXPECT_TRUE(fs::exists(own_ / "tab-old"));
  EXPECT_EQ(tab_cgroup_root(), own_);
  EXPECT_EQ(set_tab_cgroup_root(std::nullopt), own_);  // the first value stays
}

TEST(CgroupLeaves, LeafNamesAreOnePathComponent) {
  EXPECT_EQ(leaf_name("abc-1"), "tab-abc-1");
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_EQ(leaf_name(bad), std::nullopt) << bad;
  EXPECT_EQ(cpu_max_text(50), "50000 100000");
  EXPECT_EQ(cpu_max_text(250), "250000 100000");
}

TEST(CgroupLeaves, ProcsParsing) {
  EXPECT_EQ(parse_procs("12\n34\r\n\nx\n-3\n56"), (std::vector<pid_t>{12, 34, 56}));
}

TEST_F(CgroupTree, WithoutRootEverythingIsANoOp) {
  TabLeaves leaves(std::nullopt, false);
  leaves.apply_limits("a", 1234, {});
  EXPECT_EQ(leaves.tab_dir("a"), std::nullopt);
  EXPECT_TRUE(leaves.tab_pids("a").empty());
  leaves.kill_tab("a");
}

TEST_F(CgroupTree, AppliesLimitsIntoTheKernelsFiles) {
  TabLeaves leaves(own_, false);
  // A fresh leaf of the fixture has no control files: none get created.
  leaves.apply_limits("new", 77, model::TabResourceLimits{"8G", 50, 64});
  EXPECT_TRUE(fs::is_directory(own_ / "tab-new"));
  EXPECT_TRUE(fs::is_empty(own_ / "tab-new"));

  // An existing leaf with the kernel's files gets every limit that is set.
  const fs::path leaf = own_ / "tab-t1";
  fs::create_directories(leaf);
  for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs", "cgroup.kill"}) write(leaf / f, "");
  leaves.apply_limits("t1", 77, model::TabResourceLimits{"8G", 50, 64});
  EXPECT_EQ(lib::read_whole_file(leaf / "memory.max"), "8589934592");
  EXPECT_EQ(lib::read_whole_file(leaf / "cpu.max"), "50000 100000");
  EXPECT_EQ(lib::read_whole_file(leaf / "pids.max"), "64");
  EXPECT_EQ(lib::read_whole_file(leaf / "cgroup.procs"), "77");

  write(leaf / "cgroup.procs", "77\n78\n");
  EXPECT_EQ(leaves.tab_pids("t1"), (std::vector<pid_t>{77, 78}));
  leaves.kill_tab("t1");
  EXPECT_EQ(lib::read_whole_file(leaf / "cgroup.kill"), "1");
}

TEST_F(CgroupTree, ReadOnlyDaemonKeepsOffLeavesItDidNotCreate) {
  const fs::path foreign = own_ / "tab-shared";
  fs::create_directories(foreign);
  write(foreign / "cgroup.procs", "900\n");
  write(foreign / "cgroup.kill", "");
  write(foreign / "memory.max", "max");

  TabLeaves leaves(own_, /*read_only=*/true);
  leaves.apply_limits("shared", 77, model::TabResourceLimits{"1G", std::nullopt, std::nullopt});
  EXPECT_EQ(lib::read_whole_file(foreign / "memory.max"), "max");
  EXPECT_EQ(lib::read_whole_file(foreign / "cgroup.procs"), "900\n");
  EXPECT_TRUE(leaves.tab_pids("shared").empty());
  leaves.kill_tab("shared");
  EXPECT_EQ(lib::read_whole_file(foreign / "cgroup.kill"), "");
  EXPECT_TRUE(fs::exists(foreign));

  // Its own leaf it may use and remove.
  leaves.apply_limits("mine", 77, {});
  ASSERT_TRUE(fs::is_directory(own_ / "tab-mine"));
  leaves.kill_tab("mine");
  EXPECT_FALSE(fs::exists(own_ / "tab-mine"));
}

}  // namespace
}  // namespace quorvane::cgroup
