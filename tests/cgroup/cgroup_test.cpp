// Control-group set-up and per-tab leaves against fixture trees in a
// temporary directory (never the host's /sys/fs/cgroup). Control files that
// a real cgroup2 tree would hold are created by the fixture; the code under
// test must never create them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "cgroup/control_files.h"
#include "cgroup/root_cell.h"
#include "cgroup/setup.h"
#include "cgroup/tab_leaves.h"
#include "lib/file_io.h"

namespace quorvane::cgroup {
namespace {

namespace fs = std::filesystem;

// Throwaway tree in place of a cgroup2 mount: root_/mount is the mount, user/daemon the daemon's
// own group, and host_ routes every host query (mount, self file, file-system type, pid) into this
// tree.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-cgroup-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence tmpl.data(); the unique directory it makes
    // becomes root_, which TearDown removes whole.
    root_ = ::mkdtemp(tmpl.data());
    mount_ = root_ / "mount";
    fs::create_directories(mount_ / "user" / "daemon");
    own_ = mount_ / "user" / "daemon";
    host_.mount = mount_;
    host_.self_cgroup_file = root_ / "self_cgroup";
    // The lambda reads cgroup2_ on each call, so a test can clear that field after SetUp to make
    // the tree look like another file system.
    host_.is_cgroup2 = [this](const fs::path&) { return cgroup2_; };
    host_.self_pid = [] { return pid_t{4242}; };
    // A v1 line comes before the v2 "0::" line, so the parser must pick the v2 entry; its path
    // /user/daemon resolves to own_ below mount_.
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
    // Only the supervisor's cgroup.procs and the group's cgroup.subtree_control are made; tests
    // that skip this call check that the code never creates them.
    fs::create_directories(own_ / "supervisor");
    write(own_ / "supervisor" / "cgroup.procs", "");
    write(own_ / "cgroup.subtree_control", "");
  }

  fs::path root_, mount_, own_;
  CgroupHost host_;
  // Returned by host_.is_cgroup2; SetUp does not reset it.
  bool cgroup2_ = true;
};

TEST(CgroupSelf, OwnGroupDirFromTheV2Line) {
  const fs::path mount = "/m";
  // Only the "0::" line counts: its path is appended to the mount, with CRLF endings and repeated
  // leading slashes tolerated, and a path of "/" or nothing gives the mount itself.
  EXPECT_EQ(own_group_dir("0::/a/b\n", mount), fs::path("/m/a/b"));
  EXPECT_EQ(own_group_dir("1:cpu:/x\r\n0::///a\r\n", mount), fs::path("/m/a"));
  EXPECT_EQ(own_group_dir("0::/\n", mount), mount);
  EXPECT_EQ(own_group_dir("0::", mount), mount);
  // Lines with a controller or name= field are v1 entries; with no "0::" line, or with empty
  // input, there is no own group.
  EXPECT_EQ(own_group_dir("4:memory:/x\n1:name=systemd:/\n", mount), std::nullopt);
  EXPECT_EQ(own_group_dir("", mount), std::nullopt);
}

TEST_F(CgroupTree, PreparesAWritableCgroup2Subtree) {
  kernel_files();
  const auto found = find_cgroup_root(host_);
  // The result is the daemon's own group, not the supervisor leaf it moved into.
  ASSERT_EQ(found, own_);
  // The directory used to test writability must be gone again after a successful probe.
  EXPECT_FALSE(fs::exists(own_ / "quorvane.probe"));
  // The fixture's self_pid of 4242 is what is written to move the daemon into supervisor.
  EXPECT_EQ(lib::read_whole_file(own_ / "supervisor" / "cgroup.procs"), "4242");
  // Three separate writes; the fixture's plain file keeps the last.
  EXPECT_EQ(lib::read_whole_file(own_ / "cgroup.subtree_control"), "+pids");
}

TEST_F(CgroupTree, OtherFileSystemsAreLeftUntouched) {
  kernel_files();
  // Everything else is in place and only the file-system check fails; the procs file stays empty,
  // so no move was tried.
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
  // A self-cgroup file that does not exist also gives no root.
  host_.self_cgroup_file = root_ / "unreadable";
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
}

TEST_F(CgroupTree, ExistingProbeMeansNotWritable) {
  kernel_files();
  // A quorvane.probe already present makes the probe fail, which counts as the subtree not being
  // writable, and the daemon is not moved.
  fs::create_directory(own_ / "quorvane.probe");
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  EXPECT_EQ(lib::read_whole_file(own_ / "supervisor" / "cgroup.procs"), "");
}

TEST_F(CgroupTree, NoControlFileIsCreatedWhenTheKernelHasNone) {
  // Without the kernel's cgroup.procs the move fails: no root, and no file
  // appears where the kernel would have one.
  EXPECT_EQ(find_cgroup_root(host_), std::nullopt);
  // The supervisor directory is made before the move fails; only the kernel's files must stay
  // absent.
  EXPECT_TRUE(fs::is_directory(own_ / "supervisor"));
  EXPECT_FALSE(fs::exists(own_ / "supervisor" / "cgroup.procs"));
  EXPECT_FALSE(fs::exists(own_ / "cgroup.subtree_control"));
}

TEST_F(CgroupTree, ReapsOnlyTabLeaves) {
  fs::create_directories(own_ / "tab-a");
  fs::create_directories(own_ / "tab-b");
  // Removing a directory that holds a file fails, so tab-b survives the reap while the empty tab-a
  // goes.
  write(own_ / "tab-b" / "cgroup.kill", "");  // keeps tab-b from being removed
  fs::create_directories(own_ / "other");
  fs::create_directories(own_ / "supervisor");
  // Both tab- prefixed leaves count, tab-b included although its directory could not be removed;
  // other and supervisor are not tab leaves.
  EXPECT_EQ(reap_stale_leaves(own_), 2u);
  EXPECT_FALSE(fs::exists(own_ / "tab-a"));
  EXPECT_TRUE(fs::exists(own_ / "tab-b"));
  // Each tab leaf is killed through its cgroup.kill before removal; the write only lands where the
  // file exists, so tab-a never gains one.
  EXPECT_EQ(lib::read_whole_file(own_ / "tab-b" / "cgroup.kill"), "1");
  EXPECT_FALSE(fs::exists(own_ / "tab-a" / "cgroup.kill"));
  EXPECT_TRUE(fs::exists(own_ / "other"));
  EXPECT_TRUE(fs::exists(own_ / "supervisor"));
  // A missing root gives a count of zero rather than an error.
  EXPECT_EQ(reap_stale_leaves(root_ / "nowhere"), 0u);
}

// Each way of finding no usable subtree gives its reason, which the limits
// warning names.
TEST_F(CgroupTree, EachReasonForNoRootIsNamed) {
  struct Case {
    const char* what;
    bool kernel_files;
    std::function<void()> arrange;
    // A function because paths such as root_ change with every SetUp, so the text is built only
    // after the case is arranged.
    std::function<std::string()> reason;  // read once arranged
  };
  const Case cases[] = {
      {"unreadable", true, [&] { host_.self_cgroup_file = root_ / "unreadable"; },
       [&] { return (root_ / "unreadable").string() + " could not be read"; }},
      {"cgroup v1 only", true, [&] { write(host_.self_cgroup_file, "4:memory:/x\n"); },
       [&] { return (root_ / "self_cgroup").string() + " names no cgroup v2 group"; }},
      {"no directory", true, [&] { write(host_.self_cgroup_file, "0::/missing\n"); },
       [&] { return (mount_ / "missing").string() + " is not a directory"; }},
      {"another file system", true, [&] { cgroup2_ = false; },
       [&] { return own_.string() + " is not on a cgroup2 mount"; }},
      {"not writable", true, [&] { fs::create_directory(own_ / "quorvane.probe"); },
       [&] { return own_.string() + " is not writable (no delegated subtree)"; }},
      {"no move", false, [] {},
       [&] { return "the daemon could not move itself into " + (own_ / "supervisor").string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh tree: TearDown and SetUp are called by hand, giving a new
    // root_.
    TearDown();
    SetUp();
    // SetUp does not touch cgroup2_, so the previous case's false would otherwise carry over.
    cgroup2_ = true;
    // The "no move" case leaves out the kernel's files, so the move into supervisor fails on its
    // missing cgroup.procs.
    if (c.kernel_files) kernel_files();
    c.arrange();
    // probe_cgroup_root reports why there is no root; find_cgroup_root gives only an optional.
    const lib::Result<fs::path> found = probe_cgroup_root(host_);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, c.reason());
  }
}

// The only test that sets the process-wide cell.
// A read-only copy may run in the very group of the daemon beside it: it
// neither probes, nor takes over "supervisor", nor enables controllers, nor
// reaps that daemon's tab leaves; it runs without groups.
TEST_F(CgroupTree, ReadOnlySetUpTouchesNothingAndFixesTheCell) {
  kernel_files();
  fs::create_directories(own_ / "tab-old");
  bool looked = false;
  // Both host hooks flag any call, proving a read-only set-up never checks the file-system type or
  // asks for its pid.
  host_.is_cgroup2 = [&](const fs::path&) {
    looked = true;
    return true;
  };
  host_.self_pid = [&] {
    looked = true;
    return pid_t{4242};
  };
  // A read-only set-up gives no root at all.
  EXPECT_EQ(setup_cgroups(host_, /*read_only=*/true), std::nullopt);
  EXPECT_FALSE(looked);
  EXPECT_EQ(lib::read_whole_file(own_ / "supervisor" / "cgroup.procs"), "");
  EXPECT_EQ(lib::read_whole_file(own_ / "cgroup.subtree_control"), "");
  EXPECT_TRUE(fs::exists(own_ / "tab-old"));
  EXPECT_EQ(tab_cgroup_root(), std::nullopt);
  // With no root, the reason stored in the cell is kWhyReadOnly.
  EXPECT_EQ(tab_cgroup_absence(), kWhyReadOnly);
  EXPECT_EQ(set_tab_cgroup_root(own_), std::nullopt);  // the first value stays
}

TEST(CgroupLeaves, LeafNameReplacesEachCharacterOnceAndHashesReplacedIds) {
  // An id with a replaced character gets "_" and the CRC-32 of the whole id.
  const struct {
    std::string id;
    std::string leaf;
  } cases[] = {
      {"a/b c.d", "a_b_c_d_0ede7dcb"},
      {"0b6d3c1e-1111-4222-8333-944455556666", "0b6d3c1e-1111-4222-8333-944455556666"},
      {"plain-Id7", "plain-Id7"},
      {"caf\xC3\xA9", "caf__98ad42b5"},           // one scalar of two bytes
      {"\xF0\x9F\x98\x80x", "_x_fd68debf"},        // one scalar of four bytes
      {"a\xFF\xFE" "b", "a__b_35c5b7d0"},          // each ill-formed byte is one character
      {"..", "___9608161c"},
      {"", ""},
  };
  // ASCII letters, digits and '-' pass unchanged; each other character, whether a whole Unicode
  // scalar or one ill-formed byte, becomes a single '_', and an empty id stays empty.
  for (const auto& c : cases) EXPECT_EQ(cgroup_leaf_name(c.id), c.leaf) << c.id;
  // Ids that differ only in replaced characters keep their own leaves.
  EXPECT_NE(cgroup_leaf_name("x.y"), cgroup_leaf_name("x_y"));
  // Without the hash suffix "x.y" and "x/y" would both become "x_y" and share one leaf.
  EXPECT_NE(cgroup_leaf_name("x.y"), cgroup_leaf_name("x/y"));
  // The percent becomes microseconds of a 100000 µs period: 50 gives 50000, and the largest 32-bit
  // value gives 4294967295000, which only a computation wider than 32 bits can hold.
  EXPECT_EQ(cpu_max_text(50), "50000 100000");
  EXPECT_EQ(cpu_max_text(4294967295u), "4294967295000 100000");
}

TEST(CgroupLeaves, ProcsParsing) {
  // Blank lines and entries that are not numbers are skipped.
  EXPECT_EQ(parse_procs("12\n\n34\nx"), (std::vector<std::uint32_t>{12, 34}));
  // Spaces and CR around a number are trimmed and a leading '+' accepted, while a negative value
  // and 4294967296, one past the 32-bit maximum, are dropped.
  EXPECT_EQ(parse_procs(" 7 \r\n+8\n-3\n4294967296\n4294967295"), (std::vector<std::uint32_t>{7, 8, 4294967295u}));
  EXPECT_EQ(parse_populated("populated 1\nfrozen 0\n"), true);
  EXPECT_EQ(parse_populated("frozen 0\npopulated 0\n"), false);
  // Without a "populated" line the state is unknown: nullopt, not false.
  EXPECT_EQ(parse_populated("frozen 0\n"), std::nullopt);
}

class Leaves : public CgroupTree {
 protected:
  static constexpr std::uint32_t kSelf = 4242;
  TabLeaves leaves(bool read_only = false) {
    // Leaves sit under own_, are named relative to mount_, treat kSelf as the daemon's own pid,
    // and kill waits at most 20 ms, which keeps the kill tests short.
    return TabLeaves(own_, read_only, LeafHost{mount_, kSelf, std::chrono::milliseconds(20)});
  }
  // A leaf with the files the kernel would give it.
  fs::path kernel_leaf(const std::string& name) {
    const fs::path leaf = own_ / name;
    fs::create_directories(leaf);
    // "-" marks each file as untouched, so a test can tell which ones the code wrote.
    for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs", "cgroup.kill"}) write(leaf / f, "-");
    return leaf;
  }
  static std::string file(const fs::path& p) { return lib::read_whole_file(p).value_or("<none>"); }
};

TEST_F(Leaves, WithoutRootEverythingIsANoOp) {
  // With no root every call is inert: no path, a kNoLeafRoot error from open_procs, no pids, and
  // no directory made.
  TabLeaves none(std::nullopt, false);
  EXPECT_EQ(none.tab_dir("a"), std::nullopt);
  EXPECT_EQ(none.open_procs("a").error().message, kNoLeafRoot);
  none.apply_limits("a", 1234, model::TabResourceLimits{"1G", 50, 5});
  none.reapply_limits("a", 1234, {});
  EXPECT_TRUE(none.tab_pids("a").empty());
  none.kill_tab("a");
  EXPECT_FALSE(fs::exists(own_ / "tab-a"));
}

TEST_F(Leaves, TabDirCreatesTheLeafAndNamesItBelowTheMount) {
  auto l = leaves();
  // The path is relative to the mount, and the leaf is created empty.
  EXPECT_EQ(l.tab_dir("a-b"), "user/daemon/tab-a-b");
  EXPECT_TRUE(fs::is_directory(own_ / "tab-a-b"));
  EXPECT_TRUE(fs::is_empty(own_ / "tab-a-b"));
  EXPECT_EQ(l.tab_dir("a-b"), "user/daemon/tab-a-b");  // an existing leaf is fine

  // Missing parents are made.
  TabLeaves deeper(own_ / "x" / "y", false, LeafHost{mount_, kSelf});
  // The missing x and y are created on the way.
  EXPECT_EQ(deeper.tab_dir("t"), "user/daemon/x/y/tab-t");

  // A root outside the mount gives no path the firewall could use.
  TabLeaves outside(root_ / "elsewhere", false, LeafHost{mount_, kSelf});
  EXPECT_EQ(outside.tab_dir("t"), std::nullopt);
}

TEST_F(Leaves, ApplyWritesTheAxesThatAreSet) {
  const struct {
    const char* memory_max;
    int cpu;  // -1: unset
    long long tasks;  // -1: unset
    std::string memory, cpu_file, pids;
  } cases[] = {
      {"8G", 150, 0, "8589934592", "150000 100000", "0"},
      {"512K", -1, -1, "524288", "-", "-"},
      {"junk", 0, 7, "-", "-", "7"},  // unreadable memory and CPU 0 are unset
  };
  // Memory suffixes are binary: 8G is 8·1024³ = 8589934592 and 512K is 524288; CPU 150 gives
  // "150000 100000"; tasks 0 is a set limit, written as "0".
  for (const auto& c : cases) {
    model::TabResourceLimits limits;
    limits.memory_max = c.memory_max;
    if (c.cpu >= 0) limits.cpu_quota_percent = static_cast<std::uint32_t>(c.cpu);
    if (c.tasks >= 0) limits.tasks_max = static_cast<std::uint64_t>(c.tasks);
    // The leaf is rebuilt for each case so every file starts at "-".
    const fs::path leaf = kernel_leaf("tab-t");
    leaves().apply_limits("t", 77, limits);
    EXPECT_EQ(file(leaf / "memory.max"), c.memory);
    EXPECT_EQ(file(leaf / "cpu.max"), c.cpu_file);
    EXPECT_EQ(file(leaf / "pids.max"), c.pids);
    // The pid is written to the leaf's procs file as well as the limits.
    EXPECT_EQ(file(leaf / "cgroup.procs"), "77");
    fs::remove_all(leaf);
  }
}

TEST_F(Leaves, ApplyDoesNothingWithoutAnAxisOrAUsablePid) {
  const fs::path leaf = kernel_leaf("tab-t");
  auto l = leaves();
  l.apply_limits("t", 77, {});
  // Unreadable memory and CPU 0 count as unset and tasks is absent, so no axis is left and nothing
  // is written.
  l.apply_limits("t", 77, model::TabResourceLimits{"nope", 0, std::nullopt});
  // Pid 0, pid 1 and the daemon's own pid are refused even with all three axes set.
  for (std::uint32_t pid : {0u, 1u, kSelf}) l.apply_limits("t", pid, model::TabResourceLimits{"1G", 50, 5});
  for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"}) EXPECT_EQ(file(leaf / f), "-") << f;
  // Not even the leaf is made.
  l.apply_limits("fresh", 77, {});
  EXPECT_FALSE(fs::exists(own_ / "tab-fresh"));
}

TEST_F(Leaves, ReapplyWritesEveryAxisUnsetOnesAsUnlimited) {
  const fs::path leaf = kernel_leaf("tab-t");
  auto l = leaves();
  // Unset axes are written as unlimited: "max" for memory and pids, "max 100000" for cpu, clearing
  // any limit an earlier apply left.
  l.reapply_limits("t", 77, {});
  EXPECT_EQ(file(leaf / "memory.max"), "max");
  EXPECT_EQ(file(leaf / "cpu.max"), "max 100000");
  EXPECT_EQ(file(leaf / "pids.max"), "max");
  EXPECT_EQ(file(leaf / "cgroup.procs"), "77");

  // Junk memory and CPU 0 count as unset again, so they too are written as unlimited.
  l.reapply_limits("t", 78, model::TabResourceLimits{"junk", 0, 3});
  EXPECT_EQ(file(leaf / "memory.max"), "max");
  EXPECT_EQ(file(leaf / "cpu.max"), "max 100000");
  EXPECT_EQ(file(leaf / "pids.max"), "3");
  EXPECT_EQ(file(leaf / "cgroup.procs"), "78");

  // Refused pids change nothing: memory.max stays "max" instead of 1G and the procs file keeps 78.
  for (std::uint32_t pid : {0u, 1u, kSelf}) l.reapply_limits("t", pid, model::TabResourceLimits{"1G", 50, 5});
  EXPECT_EQ(file(leaf / "memory.max"), "max");
  EXPECT_EQ(file(leaf / "cgroup.procs"), "78");
}

TEST_F(Leaves, NoControlFileIsEverCreated) {
  auto l = leaves();
  // This leaf has none of the kernel's files; the writes only reach files already there, so the
  // directory stays empty.
  l.apply_limits("new", 77, model::TabResourceLimits{"8G", 50, 64});
  l.reapply_limits("new", 77, {});
  EXPECT_FALSE(l.open_procs("new").ok());
  EXPECT_TRUE(fs::is_directory(own_ / "tab-new"));
  EXPECT_TRUE(fs::is_empty(own_ / "tab-new"));
}

TEST_F(Leaves, OpenProcsGivesTheLeafsProcsFileForWritingOnly) {
  const fs::path leaf = kernel_leaf("tab-t");
  auto l = leaves();
  auto fd = l.open_procs("t");
  ASSERT_TRUE(fd.ok()) << fd.error().message;
  // The descriptor is not kept across exec and is opened write-only.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  // Writing through it reaches the leaf's cgroup.procs file.
  ASSERT_EQ(::write(fd->get(), "0", 1), 1);
  EXPECT_EQ(file(leaf / "cgroup.procs"), "0");

  // A leaf without the kernel's file is no leaf: the cause names the file.
  auto missing = l.open_procs("gone");
  ASSERT_FALSE(missing.ok());
  // The error text includes the full path of the missing procs file.
  EXPECT_NE(missing.error().message.find((own_ / "tab-gone" / "cgroup.procs").string()), std::string::npos)
      << missing.error().message;
}

TEST_F(Leaves, PidsOfTheLeaf) {
  auto l = leaves();
  EXPECT_TRUE(l.tab_pids("missing").empty());
  const fs::path leaf = kernel_leaf("tab-t");
  // Parsed like parse_procs: the blank line and "x" are skipped.
  write(leaf / "cgroup.procs", "12\n\n34\nx\n");
  EXPECT_EQ(l.tab_pids("t"), (std::vector<std::uint32_t>{12, 34}));
}

TEST_F(Leaves, KillWritesTheKillFileAndWaitsBoundedForTheLeafToEmpty) {
  const fs::path leaf = kernel_leaf("tab-t");
  // The leaf stays populated the whole time, so kill_tab gives up only after its 20 ms bound.
  write(leaf / "cgroup.events", "populated 1\nfrozen 0\n");
  auto l = leaves();
  const auto start = std::chrono::steady_clock::now();
  l.kill_tab("t");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(file(leaf / "cgroup.kill"), "1");
  // A directory that holds files is no busy cgroup: nothing to retry.
  EXPECT_EQ(l.pending_removals(), 0u);

  // An empty leaf is removed after the kill.
  fs::create_directories(own_ / "tab-empty");
  l.kill_tab("empty");
  EXPECT_FALSE(fs::exists(own_ / "tab-empty"));
}

TEST_F(Leaves, EndingMembersKillsWaitsAndKeepsTheLeaf) {
  auto l = leaves();
  // A tab without a leaf gives nullopt, unlike an emptied leaf, which gives an empty list.
  EXPECT_EQ(l.end_members("none", std::chrono::milliseconds(20)), std::nullopt);  // no leaf: nothing to say

  const fs::path leaf = kernel_leaf("tab-t");
  write(leaf / "cgroup.events", "populated 0\n");
  // "populated 0" means the members are gone: an empty list, with the leaf kept.
  EXPECT_EQ(l.end_members("t", std::chrono::milliseconds(20)), std::vector<std::uint32_t>{});
  EXPECT_EQ(file(leaf / "cgroup.kill"), "1");
  EXPECT_TRUE(fs::is_directory(leaf));

  // Members that outlast the wait are named.
  write(leaf / "cgroup.events", "populated 1\n");
  write(leaf / "cgroup.procs", "77\n78\n");
  const auto start = std::chrono::steady_clock::now();
  // Still populated after the wait, so the pids then in cgroup.procs are returned.
  EXPECT_EQ(l.end_members("t", std::chrono::milliseconds(20)), (std::vector<std::uint32_t>{77, 78}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::is_directory(leaf));
}

TEST_F(Leaves, ReadOnlyDaemonKeepsOffLeavesItDidNotCreate) {
  // A leaf already present, not made by this TabLeaves, with member 900.
  const fs::path foreign = kernel_leaf("tab-shared");
  write(foreign / "cgroup.procs", "900\n");

  auto l = leaves(/*read_only=*/true);
  // A read-only instance refuses every operation on a leaf it did not create: no path,
  // kLeafNotOurs, no writes, no pids, no kill.
  EXPECT_EQ(l.tab_dir("shared"), std::nullopt);
  EXPECT_EQ(l.open_procs("shared").error().message, kLeafNotOurs);
  l.apply_limits("shared", 77, model::TabResourceLimits{"1G", std::nullopt, std::nullopt});
  l.reapply_limits("shared", 77, {});
  EXPECT_EQ(file(foreign / "memory.max"), "-");
  EXPECT_EQ(file(foreign / "cgroup.procs"), "900\n");
  EXPECT_TRUE(l.tab_pids("shared").empty());
  l.kill_tab("shared");
  EXPECT_EQ(file(foreign / "cgroup.kill"), "-");
  EXPECT_TRUE(fs::exists(foreign));

  // Its own leaf it may use and remove.
  EXPECT_EQ(l.tab_dir("mine"), "user/daemon/tab-mine");
  l.kill_tab("mine");
  EXPECT_FALSE(fs::exists(own_ / "tab-mine"));
}

}  // namespace
}  // namespace quorvane::cgroup
