#include "lib/durable_write.h"

#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "lib/utf8.h"
#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DurableWrite, NewFileAndReplacedFileAreMode0600) {
  TempDir t;
  const fs::path key = t.path() / "tls.key";
  ASSERT_TRUE(write_file_durable(key, "first").ok());
  EXPECT_EQ(read_text(key), "first");
  EXPECT_EQ(mode_of(key), 0600u);

  std::ofstream(t.path() / "open.txt") << "old";
  fs::permissions(t.path() / "open.txt", fs::perms(0644));
  ASSERT_TRUE(write_file_durable(t.path() / "open.txt", "secret").ok());
  EXPECT_EQ(read_text(t.path() / "open.txt"), "secret");
  EXPECT_EQ(mode_of(t.path() / "open.txt"), 0600u);
  EXPECT_EQ(entries_in(t.path()), 2u);  // no temporary file left
}

TEST(DurableWrite, LinkIsReplacedAndItsTargetUntouched) {
  TempDir t;
  std::ofstream(t.path() / "target") << "keep";
  fs::create_symlink(t.path() / "target", t.path() / "api.token");
  ASSERT_TRUE(write_file_durable(t.path() / "api.token", "new").ok());
  EXPECT_FALSE(fs::is_symlink(t.path() / "api.token"));
  EXPECT_EQ(read_text(t.path() / "api.token"), "new");
  EXPECT_EQ(read_text(t.path() / "target"), "keep");
}

TEST(DurableWrite, FailuresKeepTheOldFile) {
  TempDir t;
  const Status nul = write_file_durable(t.path() / std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, kNulInFileName);
  EXPECT_FALSE(write_file_durable(t.path() / "missing" / "f", "x").ok());

  // A folder at the name cannot be replaced: the old folder stays and no
  // temporary file is left.
  fs::create_directories(t.path() / "dir" / "inner");
  const Status over_dir = write_file_durable(t.path() / "dir", "x");
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error().message.rfind("rename: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(t.path() / "dir" / "inner"));
  EXPECT_EQ(entries_in(t.path()), 1u);
}

TEST(DurableWrite, TempNamesAreUnique) {
  const std::string a = unique_temp_name("n");
  const std::string b = unique_temp_name("n");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(".n.", 0), 0u);
  EXPECT_EQ(a.size(), std::string(".n.").size() + 16 + 4);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
}

// What unique_temp_name gives is told apart from other names by its form
// alone: a name, 16 lower-case hexadecimal digits, ".tmp".
TEST(DurableWrite, TempNamesAreKnownByTheirForm) {
  EXPECT_TRUE(is_unique_temp_name(unique_temp_name("n")));
  EXPECT_TRUE(is_unique_temp_name(unique_temp_name(std::string(255, 'a'))));
  EXPECT_TRUE(is_unique_temp_name(".a.b.0123456789abcdef.tmp"));
  for (const char* other : {".n.tmp", "..0123456789abcdef.tmp", "n.0123456789abcdef.tmp", ".n.0123456789ABCDEF.tmp",
                            ".n.0123456789abcdeg.tmp", ".n-0123456789abcdef.tmp", ".n.0123456789abcdef.tm",
                            ".n.0123456789abcde.tmp", ".n.0123456789abcdef.tmp.x", ""}) {
    EXPECT_FALSE(is_unique_temp_name(other)) << other;
  }
}

// The temporaries of one name, and of no other: not of a longer name that
// starts with it, nor of one it starts with.
TEST(DurableWrite, TempNamesOfOneName) {
  EXPECT_TRUE(is_unique_temp_name_of(unique_temp_name("ssh-agents"), "ssh-agents"));
  for (const char* other : {".ssh-agents.x.0123456789abcdef.tmp", ".x.ssh-agents.0123456789abcdef.tmp",
                            ".ssh-agent.0123456789abcdef.tmp", ".ssh-agents.0123456789abcdeF.tmp", ".ssh-agents.tmp"}) {
    EXPECT_FALSE(is_unique_temp_name_of(other, "ssh-agents")) << other;
  }
}

// Every name that fits in a file name gets a temporary that fits too: long
// names are cut, at a character boundary, to leave room for the suffix.
TEST(DurableWrite, TempNamesOfLongNamesStayWithinTheFileNameLimit) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe6\x96\x87";  // 255 bytes of a 3-byte character
  struct Case {
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {
      {std::string(233, 'a'), 255},
      {std::string(234, 'a'), 255},
      {std::string(255, 'a'), 255},
      {cjk.substr(0, 240), 253},  // 80 characters: cut to 77 whole ones
      {cjk, 253},
  };
  for (const Case& c : cases) {
    const std::string t = unique_temp_name(c.name);
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(t.size(), c.size);
    EXPECT_TRUE(is_valid_utf8(t));
    EXPECT_EQ(t.substr(t.size() - 4), ".tmp");
  }
  // A name with room to spare is kept whole.
  EXPECT_EQ(unique_temp_name(std::string(233, 'a')).rfind("." + std::string(233, 'a') + ".", 0), 0u);
}

// A fixed temporary name: a stale file there is truncated and used, the
// mode is left to the umask, and after a failed rename the temporary is gone.
TEST(DurableWrite, FixedTemporaryName) {
  TempDir t;
  std::ofstream(t.path() / "board.tmp") << "stale and longer";
  DurableOptions options;
  options.mode = 0644;
  options.exact_mode = false;
  options.temp_name = "board.tmp";
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(write_durably(t.path() / "board", "new", options));
  EXPECT_EQ(read_text(t.path() / "board"), "new");
  EXPECT_EQ(mode_of(t.path() / "board"), 0644u);
  EXPECT_EQ(entries_in(t.path()), 1u);

  fs::create_directories(t.path() / "dir" / "inner");
  options.temp_name = "dir.tmp";
  const std::optional<DurableFailure> failed = write_durably(t.path() / "dir", "x", options);
  ::umask(old_mask);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, DurableStep::kRename);
  EXPECT_TRUE(fs::is_directory(t.path() / "dir" / "inner"));
  EXPECT_EQ(entries_in(t.path()), 2u);
}

}  // namespace
}  // namespace quorvane::lib
