/*
 * Checks how token files are named, created, read back and cached, with XDG_STATE_HOME pointed
 * into a temporary directory so every path resolves there. A missing, blank or non-UTF-8 file gets
 * a fresh 32-digit lowercase hex token, written with mode 0600. Other content is trimmed and used
 * as it is, and a directory that cannot be created still yields a token. The per-process accessors
 * read the file once and return the same object each time.
 */
#include "lib/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "lib/file_io.h"
#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

bool is_token(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// Keeps only the permission bits, with the type bits masked off, or returns 0 when the path cannot
// be stat'ed, so a missing file fails the 0600 check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Token, HexIsTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x0a, 0x00, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "0a00ff10");
  const std::string t1 = generate_token(), t2 = generate_token();
  EXPECT_TRUE(is_token(t1)) << t1;
  EXPECT_NE(t1, t2);
}

class TokenFiles : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_STATE_HOME", (tmp_.path() / "state").string()); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(TokenFiles, CreatedWhenMissingAndReadBack) {
  const fs::path p = relay_token_path();
  EXPECT_EQ(p, tmp_.path() / "state" / "quorvane" / "relay.token");
  // With the umask cleared, the 0600 seen afterwards is the mode the code itself asks for, not one
  // the umask narrowed.
  const mode_t old = ::umask(0);
  const std::string token = load_or_create_token(p);
  ::umask(old);
  EXPECT_TRUE(is_token(token)) << token;
  EXPECT_EQ(read_whole_file(p), token);  // no line end
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  EXPECT_EQ(load_or_create_token(p), token);  // a second reader sees the same token
}

TEST_F(TokenFiles, ExistingTextIsTrimmedAndNotRewritten) {
  const fs::path p = remote_token_path();
  write(p, "abc\n  ");
  EXPECT_EQ(load_or_create_token(p), "abc");
  EXPECT_EQ(read_whole_file(p), "abc\n  ");
  write(p, "tenletters");
  EXPECT_EQ(load_or_create_token(p), "tenletters");
}

TEST_F(TokenFiles, BlankOrNonUtf8FileIsReplaced) {
  const fs::path p = remote_token_path();
  for (const std::string& content : {std::string(""), std::string(" \n\t"), std::string("\xFF\xFE")}) {
    write(p, content);
    const std::string token = load_or_create_token(p);
    EXPECT_TRUE(is_token(token)) << token;
    EXPECT_EQ(read_whole_file(p), token);
    EXPECT_EQ(mode_of(p), 0600u);
  }
}

// Its parent is a regular file, so the directories cannot be created; a token comes back anyway
// and nothing is written.
TEST_F(TokenFiles, UnwritableDirectoryStillGivesToken) {
  write(tmp_.path() / "file", "x");
  const fs::path p = tmp_.path() / "file" / "quorvane" / "relay.token";
  const std::string token = load_or_create_token(p);
  EXPECT_TRUE(is_token(token));
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(TokenFiles, InstanceTokensAreLoadedOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = instance_relay_token(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(read_whole_file(relay_token_path()), seen[0]);
  // The same address on every call shows there is one cached string per process.
  EXPECT_EQ(&instance_relay_token(), &instance_relay_token());
  EXPECT_NE(instance_remote_token(), instance_relay_token());
  // A later change of the file is not seen by this process.
  write(relay_token_path(), "changed");
  EXPECT_EQ(instance_relay_token(), seen[0]);
}

}  // namespace
}  // namespace quorvane::lib
