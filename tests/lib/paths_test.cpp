/*
 * Tests how the state, config and home-local roots come from XDG_STATE_HOME, XDG_CONFIG_HOME and
 * HOME. It also covers the fallback base used without HOME, reading a process's working directory,
 * normalising folder text, and creating private directories. An absolute, valid UTF-8 XDG value is
 * taken as it is. Otherwise the roots hang below HOME, or below the fallback base (/tmp here) when
 * HOME is unset or not UTF-8. Below the fallback base, a directory that is a symbolic link or
 * owned by another user turns that root into kRefusedRoot, and each such place is warned about
 * once.
 */
#include "lib/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log_ring.h"
#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  // All three variables are cleared so each test sets only what it needs; env_ restores them
  // afterwards.
  void SetUp() override {
    env_.unset("XDG_STATE_HOME");
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("HOME");
  }
  ScopedEnv env_;
};

TEST_F(PathsTest, XdgStateHomeIsTakenUnchanged) {
  env_.set("XDG_STATE_HOME", "/srv/st");
  env_.set("HOME", "/home/u");
  // An absolute XDG_STATE_HOME is used as is, with nothing appended.
  EXPECT_EQ(state_dir(), fs::path("/srv/st"));
  EXPECT_EQ(state_dir() / kProductDirName, fs::path("/srv/st/quorvane"));
  EXPECT_EQ(state_dir() / kProductDirName / "api.token", fs::path("/srv/st/quorvane/api.token"));
  // The saved tab list stays below HOME even with XDG_STATE_HOME set.
  EXPECT_EQ(home_local_dir() / kProductDirName / "tabs.json", fs::path("/home/u/.local/quorvane/tabs.json"));
}

TEST_F(PathsTest, HomeWithAndWithoutTrailingSlash) {
  // A trailing slash on HOME gives the same roots, with no doubled slash.
  for (const char* home : {"/home/u", "/home/u/"}) {
    env_.set("HOME", home);
    EXPECT_EQ(state_dir().string(), "/home/u/.local/state") << home;
    EXPECT_EQ(config_dir().string(), "/home/u/.config") << home;
    EXPECT_EQ(home_local_dir().string(), "/home/u/.local") << home;
  }
}

TEST_F(PathsTest, NoHomeFallsBackToTmp) {
  // With HOME unset, every root is built below /tmp as if it were HOME.
  EXPECT_FALSE(home_is_set());
  EXPECT_EQ(state_dir().string(), "/tmp/.local/state");
  EXPECT_EQ(config_dir().string(), "/tmp/.config");
  EXPECT_EQ(home_local_dir().string(), "/tmp/.local");
}

// A planted fallback directory (a link, or another user's) is refused for
// reading and writing alike: the roots move to a place where all fails.
TEST_F(PathsTest, PlantedFallbackDirectoryIsRefused) {
  TempDir base;
  // Points the fallback base at a temporary directory; Restore puts the default back even when an
  // assertion returns early.
  set_no_home_base(base.path());
  struct Restore {
    ~Restore() { set_no_home_base(std::string(kNoHomeBase)); }
  } restore;
  // Nothing there yet, or our own directories: used as they are.
  EXPECT_EQ(state_dir(), base.path() / ".local/state");
  // Creating our own product directory there does not get the root refused.
  ASSERT_TRUE(create_dirs(state_dir() / kProductDirName).ok());
  EXPECT_EQ(state_dir(), base.path() / ".local/state");
  // The product directory replaced by a link to somewhere else.
  TempDir elsewhere;
  fs::remove(base.path() / ".local/state" / kProductDirName);
  fs::create_directory_symlink(elsewhere.path(), base.path() / ".local/state" / kProductDirName);
  // A link at the product directory refuses the whole state root, and creating directories below
  // the refused root fails.
  EXPECT_EQ(state_dir(), fs::path(std::string(kRefusedRoot)));
  EXPECT_EQ(home_local_dir(), base.path() / ".local");  // its own chain is still ours
  EXPECT_FALSE(create_dirs(state_dir() / kProductDirName).ok());
  // The configuration directory as a link.
  fs::create_directory_symlink(elsewhere.path(), base.path() / ".config");
  EXPECT_EQ(config_dir(), fs::path(std::string(kRefusedRoot)));
  if (::geteuid() == 0) {  // only root can hand a directory to another user
    ASSERT_EQ(::chown((base.path() / ".local").c_str(), 65534, 65534), 0);
    EXPECT_EQ(home_local_dir(), fs::path(std::string(kRefusedRoot)));
  }
  // With HOME set nothing below the fallback base is looked at.
  env_.set("HOME", base.path().string());
  EXPECT_EQ(config_dir(), base.path() / ".config");
}

// Each planted place is told once, whichever root it refuses: a link at the
// saved-tabs folder after one at the settings folder too.
TEST_F(PathsTest, EachRefusedFallbackIsWarnedOnce) {
  TempDir base;
  set_no_home_base(base.path());
  struct Restore {
    ~Restore() { set_no_home_base(std::string(kNoHomeBase)); }
  } restore;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), base.path() / ".config");
  ASSERT_TRUE(create_dirs(base.path() / ".local").ok());
  // Two planted links: .config itself, and the product directory under .local.
  fs::create_directory_symlink(elsewhere.path(), base.path() / ".local" / kProductDirName);
  // Told on standard error, or through the logger once one is installed.
  const std::string config_refusal =
      "refusing directory " + (base.path() / ".config").string() + ": it is a symbolic link";
  const std::string saved_tabs_refusal =
      "refusing directory " + (base.path() / ".local" / kProductDirName).string() + ": it is a symbolic link";
  // Counts occurrences by resuming the search one byte after each hit, so overlapping ones count
  // too.
  const auto times = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ::testing::internal::CaptureStderr();
  // Each refused root is asked for twice; the warning must still come once per planted place.
  EXPECT_EQ(config_dir(), fs::path(std::string(kRefusedRoot)));
  EXPECT_EQ(home_local_dir(), fs::path(std::string(kRefusedRoot)));
  EXPECT_EQ(config_dir(), fs::path(std::string(kRefusedRoot)));
  EXPECT_EQ(home_local_dir(), fs::path(std::string(kRefusedRoot)));
  EXPECT_EQ(state_dir(), base.path() / ".local/state");  // not planted: no word
  std::string told = ::testing::internal::GetCapturedStderr();
  // A logger installed by an earlier step of this process keeps warnings in
  // its ring.
  for (const LogEntry& e : log_ring_tail(kLogRingCapacity)) told += e.msg + "\n";
  EXPECT_EQ(times(told, config_refusal), 1u) << told;
  EXPECT_EQ(times(told, saved_tabs_refusal), 1u) << told;
}

TEST_F(PathsTest, EmptyOrRelativeXdgIsIgnored) {
  env_.set("HOME", "/home/u");
  // Empty and relative XDG values are ignored in favour of HOME.
  for (const char* v : {"", "st", "./st"}) {
    env_.set("XDG_STATE_HOME", v);
    env_.set("XDG_CONFIG_HOME", v);
    EXPECT_EQ(state_dir().string(), "/home/u/.local/state") << v;
    EXPECT_EQ(config_dir().string(), "/home/u/.config") << v;
  }
}

TEST_F(PathsTest, NonUtf8ValuesCountAsUnset) {
  // A HOME that is not valid UTF-8 counts as unset, so the roots fall back to /tmp; an ill-formed
  // XDG_CONFIG_HOME is ignored likewise once HOME is valid.
  env_.set("HOME", "/home/\xFFu");
  env_.set("XDG_CONFIG_HOME", "/cfg/\xC0\xAF");
  EXPECT_FALSE(home_is_set());
  EXPECT_EQ(state_dir().string(), "/tmp/.local/state");
  EXPECT_EQ(config_dir().string(), "/tmp/.config");
  env_.set("HOME", "/home/u");
  EXPECT_EQ(config_dir().string(), "/home/u/.config");
}

TEST_F(PathsTest, EmptyHomeGivesRelativeRoots) {
  // Empty HOME still counts as set, giving roots relative to the current directory.
  env_.set("HOME", "");
  EXPECT_TRUE(home_is_set());
  EXPECT_EQ(state_dir().string(), ".local/state");
  EXPECT_EQ(config_dir().string(), ".config");
  EXPECT_EQ(home_local_dir().string(), ".local");
}

TEST(ProcCwd, OwnProcessAndExitedProcess) {
  // The process's own working directory matches current_path; pid -1 gives nothing.
  auto cwd = proc_cwd(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(*cwd, fs::current_path());
  EXPECT_FALSE(proc_cwd(-1).has_value());
}

TEST(ProcCwd, ReadsFromReplaceableRoot) {
  TempDir root;
  fs::create_directories(root.path() / "42");
  // Under a substitute root, <pid>/cwd is read as a link target without being resolved, so a link
  // to a missing path still reads.
  fs::create_directory_symlink("/some/where", root.path() / "42" / "cwd");
  EXPECT_EQ(proc_cwd(42, root.path()), fs::path("/some/where"));
  // No entry for pid 43 gives nullopt.
  EXPECT_FALSE(proc_cwd(43, root.path()).has_value());
}

// Empty and . components and trailing slashes are dropped, .. stays, empty text becomes ., and a
// (deleted) suffix is kept as plain text.
TEST(FolderForm, OneFormWithoutEmptyOrDotComponents) {
  struct Case {
    const char* text;
    const char* form;
  } const cases[] = {
      {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/", "/"},
      {"//", "/"},       {"/a/../b", "/a/../b"}, {"a/b/", "a/b"}, {"", "."},
      {"/x (deleted)/", "/x (deleted)"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_form(c.text), c.form) << c.text;
  // The mark counts only at the end of the last component.
  EXPECT_TRUE(bears_removed_mark("/a/b (deleted)"));
  EXPECT_FALSE(bears_removed_mark("/a/b (deleted)/c"));
}

TEST(PrivateDirs, CreatedWithMode0700) {
  TempDir root;
  const fs::path dir = root.path() / ".local" / "state" / "quorvane";
  ASSERT_TRUE(create_private_dirs(root.path(), dir).ok());
  for (const fs::path& p : {root.path() / ".local", root.path() / ".local" / "state", dir}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Existing directories of our own are accepted.
  EXPECT_TRUE(create_private_dirs(root.path(), dir).ok());
}

TEST(PrivateDirs, SymlinkIsRefused) {
  TempDir root;
  TempDir elsewhere;
  // A link for an intermediate component is refused, and nothing is created at the link's target.
  fs::create_directory_symlink(elsewhere.path(), root.path() / ".local");
  const Status s = create_private_dirs(root.path(), root.path() / ".local" / "state");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "state"));
}

TEST(PrivateDirs, OtherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  TempDir root;
  fs::create_directory(root.path() / ".config");
  ASSERT_EQ(::chown((root.path() / ".config").c_str(), 65534, 65534), 0);
  const Status s = create_private_dirs(root.path(), root.path() / ".config" / "quorvane");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("another user"), std::string::npos);
}

TEST(PrivateDirs, PathOutsideRootIsRefused) {
  TempDir root;
  // A target outside root, whether absolute or reached through .., is refused.
  EXPECT_FALSE(create_private_dirs(root.path(), "/etc/x").ok());
  EXPECT_FALSE(create_private_dirs(root.path(), root.path() / ".." / "x").ok());
}

TEST_F(PathsTest, CreateDirsWithHomeFollowsUmask) {
  TempDir root;
  env_.set("HOME", root.path().string());
  // With HOME set, the directories follow the umask: 022 gives 0755, not 0700. The old umask is
  // restored before the mode is checked.
  const mode_t old = ::umask(022);
  const fs::path dir = root.path() / "a" / "b";
  EXPECT_TRUE(create_dirs(dir).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace quorvane::lib
