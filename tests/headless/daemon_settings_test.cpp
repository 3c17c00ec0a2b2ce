// Start-up values: the master token file, the API port and the defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon_state/build_id.h"
#include "headless/daemon_settings.h"

namespace qh = quorvane::headless;
namespace qds = quorvane::daemon_state;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own token directory under the system temp directory, so tests
// in the same or parallel processes never share a token file.
class MasterToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root name joins the process id and the test's name; removing it first clears what a run
    // that stopped before TearDown left behind.
    root_ = fs::temp_directory_path() / ("qv-token-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the quorvane subdirectory is made here; write and read both go through api_token_path,
    // so they follow wherever that function places the file inside it.
    fs::create_directories(root_ / "quorvane");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& text) { std::ofstream(qh::api_token_path(root_)) << text; }
  std::string read() {
    std::ifstream f(qh::api_token_path(root_));
    // Reads the whole file byte for byte, so a trailing newline stays visible to the checks below.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path root_;
};

}  // namespace

TEST_F(MasterToken, UpperCaseTokenWithNewlineIsKeptAsIs) {
  write("0123456789ABCDEF0123456789ABCDEF\n");
  // The loaded token drops the trailing newline, while the file itself is left as written, upper
  // case and newline included.
  EXPECT_EQ(qh::load_master_token(root_), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(read(), "0123456789ABCDEF0123456789ABCDEF\n");
}

TEST_F(MasterToken, InvalidTokenIsReplacedWithAPrivateFile) {
  // The bad inputs are one character short, one with a non-hex character, and empty; for each, a
  // new valid token must be written back with no newline and mode 0600.
  for (const std::string bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg", ""}) {
    write(bad);
    const auto token = qh::load_master_token(root_);
    EXPECT_TRUE(qh::valid_master_token(token));
    EXPECT_NE(token, bad);
    EXPECT_EQ(read(), token);
    struct stat st{};
    ASSERT_EQ(::stat(qh::api_token_path(root_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(MasterToken, MissingFileAndDirectoryAreCreated) {
  // Removing the directory as well checks that loading creates it before writing the token.
  fs::remove_all(root_ / "quorvane");
  const auto token = qh::load_master_token(root_);
  EXPECT_EQ(read(), token);
}

// A missing, empty, non-numeric or out-of-range port gives 7890; a leading plus sign is accepted.
TEST(ApiPort, ParsesThePortAfterTheLastColon) {
  EXPECT_EQ(qh::api_port("0.0.0.0:9000"), 9000);
  EXPECT_EQ(qh::api_port("[::1]:+8080"), 8080);
  EXPECT_EQ(qh::api_port("9001"), 9001);
  EXPECT_EQ(qh::api_port("localhost"), 7890);
  EXPECT_EQ(qh::api_port("127.0.0.1:65536"), 7890);
  EXPECT_EQ(qh::api_port("127.0.0.1:"), 7890);
  EXPECT_EQ(qh::api_port("127.0.0.1:80a"), 7890);
}

TEST(DaemonSettings, DefaultsAndPreferences) {
  quorvane::model::Preferences p;
  auto s = qh::derive_daemon_settings(p);
  EXPECT_EQ(s.api_addr, "127.0.0.1:7890");
  EXPECT_EQ(s.tls_addr, "0.0.0.0:7891");
  EXPECT_EQ(s.api_url, "http://127.0.0.1:7890");
  EXPECT_EQ(s.default_cols, 80);
  EXPECT_EQ(s.default_rows, 24);
  EXPECT_EQ(s.default_bg_color, "#002451");

  p.api_addr = "0.0.0.0:9000";
  // Values of 2 columns and 1 row both come out as 4, so small sizes are raised.
  p.pty_cols = 2;
  p.pty_rows = 1;
  // A key path with no certificate path sets half_tls_pair and leaves both paths unset.
  p.api_tls_key_path = "/k";
  s = qh::derive_daemon_settings(p);
  EXPECT_EQ(s.api_url, "http://127.0.0.1:9000");
  EXPECT_EQ(s.default_cols, 4);
  EXPECT_EQ(s.default_rows, 4);
  EXPECT_TRUE(s.half_tls_pair);
  EXPECT_FALSE(s.tls_key_path);
  EXPECT_FALSE(s.tls_cert_path);
}

// Tabs are handed the URL of the listener they will find: where it binds
// one specific address, that address.
TEST(DaemonSettings, TabsApiUrlFollowsTheListenAddress) {
  const struct {
    std::string addr, url;
  } cases[] = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"0.0.0.0:7890", "http://127.0.0.1:7890"},
      {"[::]:7890", "http://127.0.0.1:7890"},
      {"127.0.0.2:7890", "http://127.0.0.2:7890"},
      {"192.0.2.2:7890", "http://192.0.2.2:7890"},
      {"[::1]:7890", "http://[::1]:7890"},
      {"localhost:7891", "http://localhost:7891"},
      {"9001", "http://127.0.0.1:9001"},
  };
  for (const auto& c : cases) {
    quorvane::model::Preferences p;
    p.api_addr = c.addr;
    EXPECT_EQ(qh::derive_daemon_settings(p).api_url, c.url) << c.addr;
  }
}

TEST(BuildId, VersionLineCarriesTwelveHexDigits) {
  const auto line = qds::version_line();
  ASSERT_EQ(line.rfind("quorvane-headless v0.5.0-dev (", 0), 0u) << line;
  const auto id = qds::build_id();
  ASSERT_EQ(id.size(), 12u);
  // Only lower-case hex digits pass.
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(line, "quorvane-headless v0.5.0-dev (" + std::string(id) + ")");
}
