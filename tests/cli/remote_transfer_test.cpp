// remote put and get on the wire, against a loopback fake remote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "cli/remote/select.h"
#include "fake_daemon.h"
#include "lib/paths.h"
#include "storage/preferences.h"

namespace quorvane::cli::remote {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;

// The download ceiling cmd_get enforces: 10 × 1024 × 1024 = 10485760 bytes, the number printed in
// both its success and its overflow message.
constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

// mkdtemp replaces the XXXXXX in tmpl and returns that buffer, which is copied into the returned
// string before tmpl goes out of scope.
std::string make_dir() {
  char tmpl[] = "/tmp/qv-remote-transfer-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RemoteTransfer : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before the two environment guards point
  // XDG_CONFIG_HOME and HOME at it; the fake's handler reads download_ on each request, so a test
  // can change the reply body between commands.
  RemoteTransfer()
      : dir_(make_dir()),
        config_("XDG_CONFIG_HOME", dir_.c_str()),
        home_("HOME", dir_.c_str()),
        fake_([this](const FakeRequest& req) { return answer(req); }) {
    model::Preferences prefs;
    model::RemoteEndpoint ep;
    ep.id = "id-lab";
    ep.label = "lab";
    // The URL is given extra trailing slashes, yet the targets asserted below begin with a single
    // /tabs, so the command joins them without a doubled slash.
    ep.url = fake_.url() + "//";
    ep.token = "tok";
    prefs.remote_endpoints.push_back(ep);
    EXPECT_TRUE(storage::save_preferences(lib::config_dir(), prefs));
    old_cwd_ = fs::current_path();
    // Relative outputs such as out.bin and the derived names from get land in dir_; the destructor
    // restores the old directory before removing dir_.
    fs::current_path(dir_);
  }
  ~RemoteTransfer() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // /tabs lists one tab with index 3, id a and name x; any POST counts as an upload and gets a
  // stored path back; other routes without /files get an empty body; file GETs return download_.
  FakeReply answer(const FakeRequest& req) {
    if (req.target == "/tabs") return FakeReply{200, R"({"tabs":[{"id":"a","index":3,"name":"x"}]})"};
    if (req.method == "POST") return FakeReply{200, R"({"path":"inbox/stored"})"};
    if (req.target.find("/files") == std::string::npos) return FakeReply{200, ""};
    return FakeReply{200, download_};
  }

  // Keeps only file-route requests, leaving out the /tabs lookups each command makes to resolve
  // its tab key.
  std::vector<FakeRequest> file_requests() const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake_.requests()) {
      if (r.target.find("/files") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  fs::path dir_;
  ScopedEnv config_;
  ScopedEnv home_;
  std::string download_;
  FakeDaemon fake_;
  fs::path old_cwd_;
};

TEST_F(RemoteTransfer, PutSendsTheFileUnderItsEncodedName) {
  std::ofstream(dir_ / "a b.txt") << "abc";
  PutArgs args{"lab", dir_ / "a b.txt", std::string("#3"), std::nullopt};
  auto c = capture([&] { return cmd_put(args); });
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "\xe2\x9c\x93 uploaded 3 bytes \xe2\x86\x92 inbox/stored\n");
  args.remote_name = "\xc3\xa9";
  EXPECT_EQ(capture([&] { return cmd_put(args); }).code, 0);

  const auto reqs = file_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The upload name is the local file name percent-encoded, with the space sent as %20, and the
  // request carries the saved endpoint's token as a bearer header.
  EXPECT_EQ(reqs[0].target, "/tabs/3/files?name=a%20b.txt");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.at("accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "abc");
  // A given remote_name replaces the local name and each of its bytes outside the plain set is
  // percent-encoded.
  EXPECT_EQ(reqs[1].target, "/tabs/3/files?name=%C3%A9");

  // Without a tab argument the command needs an active tab from the remote, and the fake's tab
  // carries no such marker, so it exits 1.
  PutArgs no_active{"lab", dir_ / "a b.txt", std::nullopt, std::nullopt};
  auto none = capture([&] { return cmd_put(no_active); });
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "quorvane remote put: remote has no active tab; pass --tab <name|#idx>\n");
  std::ofstream(dir_ / "bad\xff") << "x";
  // Even with a remote name given, a local name that is not valid UTF-8 is refused; the message
  // prints the path with the bad byte replaced.
  PutArgs unnamed{"lab", dir_ / "bad\xff", std::string("#3"), std::string("given")};
  EXPECT_EQ(capture([&] { return cmd_put(unnamed); }).err,
            "quorvane remote put: cannot derive filename from " + dir_.string() + "/bad\xef\xbf\xbd\n");
}

TEST_F(RemoteTransfer, GetReadsAtMostTenMebibytes) {
  download_ = std::string(kTenMiB, 'z');
  // The tab is given by name x, which the command resolves through the fake's /tabs to index 3, as
  // the asserted target shows.
  GetArgs args{"lab", "outbox/r.txt", std::string("x"), fs::path("out.bin")};
  auto c = capture([&] { return cmd_get(args); });
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "\xe2\x9c\x93 downloaded 10485760 bytes \xe2\x86\x92 out.bin\n");
  EXPECT_EQ(fs::file_size(dir_ / "out.bin"), kTenMiB);
  // The remote path travels as a query value, its slash percent-encoded.
  EXPECT_EQ(file_requests().at(0).target, "/tabs/3/files?path=outbox%2Fr.txt");

  // One byte past kTenMiB fails while exactly kTenMiB passed above, so the limit includes its
  // bound.
  download_ += "z";
  args.local_out = fs::path("over.bin");
  auto over = capture([&] { return cmd_get(args); });
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.err, "quorvane remote get: read body: reply body larger than 10485760 bytes\n");
  // The body is checked before the output is created, so the failed download leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "over.bin"));
}

TEST_F(RemoteTransfer, GetNamesTheFileSafely) {
  download_ = "data";
  // Without an output path the file is named after the last component of the remote path, in the
  // working directory.
  GetArgs args{"lab", "outbox/r.txt", std::string("#3"), std::nullopt};
  EXPECT_EQ(capture([&] { return cmd_get(args); }).code, 0);
  EXPECT_EQ(slurp(dir_ / "r.txt"), "data");
  // A remote path ending in .. yields no usable name, so the fixed fallback name download is used.
  args.remote_path = "outbox/..";
  EXPECT_EQ(capture([&] { return cmd_get(args); }).out, "\xe2\x9c\x93 downloaded 4 bytes \xe2\x86\x92 download\n");

  // A link planted where the derived name goes is refused, its target kept.
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "planted");
  args.remote_path = "outbox/planted";
  auto c = capture([&] { return cmd_get(args); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, "quorvane remote get: write planted: Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(slurp(dir_ / "target"), "keep");
}

}  // namespace
}  // namespace quorvane::cli::remote
