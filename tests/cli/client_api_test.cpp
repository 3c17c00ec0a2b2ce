// Discovery of the local API and the request rules, against a fake daemon.
#include "cli/client_api.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

// A unique directory under /tmp, removed with its contents on destruction; each case gets a fresh
// one.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qv-client-api-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent directories first, since each candidate lives in its own subdirectory.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// An absent name gives nullopt, which differs from a variable that is set to "". The cases rely on
// that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// tokens and urls are keyed by candidate number 0 to 2. A url file is written beside that
// candidate's api.token.
struct DiscoveryCase {
  const char* label;
  std::map<std::string, std::string> env;
  std::map<int, std::string> tokens;  // candidate number -> api.token text
  std::map<int, std::string> urls;    // candidate number -> api.url text
  std::string want_url;
  std::string want_token;
};

// When both variables are set, even to "", they are used untrimmed and no file is read. One
// variable alone is ignored. Token files lose their trailing newline, and blank or invalid UTF-8
// tokens are skipped, so the first non-blank candidate wins. The api.url is read only beside that
// token and trimmed; if it is absent or blank, the default URL is used.
TEST(DiscoverLocalApi, FollowsEnvironmentPairAndCandidateOrder) {
  const std::vector<DiscoveryCase> cases = {
      {"env pair used as it stands", {{kApiUrlEnv, " http://h:1 "}, {kApiTokenEnv, ""}}, {{0, "filetok"}}, {},
       " http://h:1 ", ""},
      {"only the URL variable: ignored", {{kApiUrlEnv, "http://h:1"}}, {{2, "tok3"}}, {}, std::string(kDefaultApiUrl),
       "tok3"},
      {"only the token variable: ignored", {{kApiTokenEnv, "x"}}, {{2, "tok3"}}, {{2, "http://127.0.0.1:5\n"}},
       "http://127.0.0.1:5", "tok3"},
      {"env URL empty: no candidate tried", {{kApiUrlEnv, ""}, {kApiTokenEnv, "t"}}, {{0, "a"}}, {}, "", "t"},
      {"newline after the token is dropped", {}, {{2, "abc\n"}}, {}, std::string(kDefaultApiUrl), "abc"},
      {"first candidate wins over third", {}, {{0, "one"}, {2, "three"}}, {{2, "http://third"}},
       std::string(kDefaultApiUrl), "one"},
      {"blank first candidate skipped, third's url used", {}, {{0, "   \n"}, {2, "three"}}, {{2, " http://u:9 "}},
       "http://u:9", "three"},
      {"whitespace-only api.url falls back", {}, {{1, "two"}}, {{1, " \n"}}, std::string(kDefaultApiUrl), "two"},
      {"url beside the token file, not another's", {}, {{1, "two"}}, {{2, "http://other"}},
       std::string(kDefaultApiUrl), "two"},
      {"invalid UTF-8 token file skipped", {}, {{0, "\xff\xfe"}, {1, "ok"}}, {}, std::string(kDefaultApiUrl), "ok"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<fs::path> candidates;
    for (int i = 0; i < 3; ++i) candidates.push_back(dir.path() / ("c" + std::to_string(i)) / "api.token");
    for (const auto& [i, text] : c.tokens) write_file(candidates[i], text);
    for (const auto& [i, text] : c.urls) write_file(candidates[i].parent_path() / "api.url", text);
    auto api = discover_local_api_from(env_of(c.env), candidates);
    ASSERT_TRUE(api.ok()) << c.label << ": " << api.error().message;
    EXPECT_EQ(api->base_url, c.want_url) << c.label;
    EXPECT_EQ(api->token, c.want_token) << c.label;
  }
}

// When no candidate holds a token, every candidate path is listed in order, including the one that
// exists but holds only whitespace.
TEST(DiscoverLocalApi, NamesEveryCandidateWhenNoneHoldsAToken) {
  TempDir dir;
  std::vector<fs::path> candidates = {dir.path() / "a/api.token", dir.path() / "b/api.token",
                                      dir.path() / "c/api.token"};
  write_file(candidates[1], "\t \n");
  auto api = discover_local_api_from(env_of({}), candidates);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().message, "no api.token found (tried env vars + " + candidates[0].string() + ", " +
                                     candidates[1].string() + ", " + candidates[2].string() + ")");
}

// Where the running daemon's files lie: beside the token discovery takes;
// with the environment pair, the caller's own state directory.
TEST(DiscoverLocalApi, DirectoryOfTheDaemonsFiles) {
  // want is a candidate number, -1 for the caller's own directory, or nullopt when no directory is
  // found.
  const struct {
    const char* label;
    std::map<std::string, std::string> env;
    std::map<int, std::string> tokens;
    std::optional<int> want;  // candidate number; -1: the own directory
  } cases[] = {
      {"env pair", {{kApiUrlEnv, "http://h:1"}, {kApiTokenEnv, "t"}}, {{0, "a"}}, -1},
      {"blank first candidate skipped", {}, {{0, " \n"}, {2, "three"}}, 2},
      {"only one variable: the token file's", {{kApiUrlEnv, "http://h:1"}}, {{1, "two"}}, 1},
      {"no token anywhere", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<fs::path> candidates;
    for (int i = 0; i < 3; ++i) candidates.push_back(dir.path() / ("c" + std::to_string(i)) / "api.token");
    for (const auto& [i, text] : c.tokens) write_file(candidates[i], text);
    const fs::path own = dir.path() / "own";
    const auto got = local_api_dir_from(env_of(c.env), candidates, own);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    if (got) {
      // A found directory is the chosen token file's parent, except with the environment pair,
      // where it is the own directory.
      EXPECT_EQ(*got, *c.want < 0 ? own : candidates[*c.want].parent_path()) << c.label;
    }
  }
}

// Two fixed service paths come first, then <XDG_STATE_HOME>/quorvane/api.token. The variable is
// restored before any assertion, so a failed ASSERT cannot leave it changed for later tests.
TEST(DiscoverLocalApi, CandidatesAreTheServiceFilesThenTheStateDir) {
  const char* old = std::getenv("XDG_STATE_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_STATE_HOME", "/nonexistent/state", 1);
  const auto c = api_token_candidates();
  if (saved) ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "/var/lib/quorvane/.local/state/quorvane/api.token");
  EXPECT_EQ(c[1], "/var/lib/quorvane/api.token");
  EXPECT_EQ(c[2], "/nonexistent/state/quorvane/api.token");
}

// Every request carries the bearer token. A GET has no content-type, a JSON POST has
// application/json, and none sends accept, user-agent, expect or the access-client header.
TEST(ApiRequests, SendOnlyTheBearerAndContentTypeHeaders) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{200, "{\"ok\":true}"}; });
  const LocalApi api{d.url(), "sekrit"};
  auto got = api_get(api, "/tabs").send();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"ok\":true}");
  ASSERT_TRUE(api_post_json(api, "/claude-only", "{\"on\":true}").ok());

  const auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/tabs");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer sekrit");
  EXPECT_FALSE(reqs[0].has_header("content-type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/claude-only");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{\"on\":true}");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has_header("accept"));
    EXPECT_FALSE(r.has_header("user-agent"));
    EXPECT_FALSE(r.has_header("expect"));
    EXPECT_FALSE(r.has_header("cf-access-client-id"));
  }
}

// Statuses below 400 succeed, 399 included, and 400 to 599 fail. A POST's message is prefixed with
// its method and path; a GET's is not.
TEST(ApiRequests, StatusFrom400To599IsAFailure) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true}, Case{202, true}, Case{399, true}, Case{400, false}, Case{401, false},
                       Case{409, false}, Case{599, false}}) {
    FakeDaemon d([&](const FakeRequest&) { return FakeReply{c.status, "{\"error\":\"x\"}"}; });
    const LocalApi api{d.url(), "t"};
    auto got = api_get(api, "/x").send();
    EXPECT_EQ(got.ok(), c.ok) << c.status;
    auto posted = api_post_json(api, "/tabs/by-id/a/lock", "{}");
    EXPECT_EQ(posted.ok(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(got.error().message, "http status: " + std::to_string(c.status));
      EXPECT_EQ(posted.error().message, "POST /tabs/by-id/a/lock: http status: " + std::to_string(c.status));
    }
  }
}

// A POST with no body still sends Content-Length: 0. A DELETE built by api_request sends no
// content-type.
TEST(ApiRequests, PostWithoutBodySendsAnEmptyOne) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{}; });
  const LocalApi api{d.url(), "t"};
  ASSERT_TRUE(api_post_json_request(api, "/tabs/rotate-tokens").send().ok());
  ASSERT_TRUE(api_request(api, "DELETE", "/tabs/1").send_discarding().ok());
  const auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.at("content-length"), "0");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_FALSE(reqs[1].has_header("content-type"));
}

// The base URL's own path is kept, and the request path is appended to it by plain concatenation.
TEST(ApiRequests, BaseUrlAndPathAreJoinedAsTheyStand) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{}; });
  const LocalApi api{d.url() + "/prefix", "t"};
  ASSERT_TRUE(api_get(api, "/tabs").send().ok());
  EXPECT_EQ(d.requests().at(0).target, "/prefix/tabs");
}

// An empty base URL fails before any connection is made.
TEST(ApiRequests, EmptyBaseUrlFails) {
  const LocalApi api{"", "t"};
  EXPECT_FALSE(api_get(api, "/tabs").send().ok());
  EXPECT_FALSE(api_post_json(api, "/tabs", "{}").ok());
}

// The cap is inclusive: a 100-byte body passes a cap of 100 and fails a cap of 99.
TEST(ApiRequests, ReplyBodyOverTheCapFails) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{200, std::string(100, 'x')}; });
  const LocalApi api{d.url(), "t"};
  EXPECT_TRUE(api_get(api, "/o").max_body(100).send().ok());
  EXPECT_FALSE(api_get(api, "/o").max_body(99).send().ok());
}

TEST(ApiRequests, ReplyAnnouncedOverTheCapFailsBeforeItsBody) {
  // A server that announces a large body and then sends nothing: only a
  // refusal made on the announced length ends the request before the timeout.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address's port is 0, so the kernel picks a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    // The announced length is far over the 1000-byte cap, and no body follows.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Held until the client goes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  const LocalApi api{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "t"};
  auto got = api_get(api, "/o").max_body(1000).timeout_ms(5000).send();
  server.join();
  ::close(listener);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "reply body larger than 1000 bytes");
}

// A daemon that never answers makes the request fail on the overall timeout, with "timed out" in
// the message.
TEST(ApiRequests, DaemonThatNeverAnswersFailsAfterTheOverallTimeout) {
  FakeDaemon d([](const FakeRequest&) {
    FakeReply r;
    r.never_answer = true;
    return r;
  });
  const LocalApi api{d.url(), "t"};
  auto got = api_get(api, "/tabs").send();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

// Nothing is expected to listen on loopback port 9. A refused POST's message starts with its
// method and path.
TEST(ApiRequests, RefusedConnectionIsAFailure) {
  const LocalApi api{"http://127.0.0.1:9", "t"};
  auto st = api_post_json(api, "/tabs", "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("POST /tabs: ", 0), 0u) << st.error().message;
}

// Letters, digits, "-", "_" and "~" stay as they are, while space, "/" and "." are
// percent-encoded. An id like "x/../../logs" therefore stays one segment. An index path is the
// plain decimal number.
TEST(TabPaths, TheIdIsOneEncodedSegment) {
  EXPECT_EQ(tab_id_path("3f2a-B_cd~"), "/tabs/by-id/3f2a-B_cd~");
  EXPECT_EQ(tab_id_path("a b/c"), "/tabs/by-id/a%20b%2Fc");
  EXPECT_EQ(tab_id_path("x/../../logs"), "/tabs/by-id/x%2F%2E%2E%2F%2E%2E%2Flogs");
  EXPECT_EQ(tab_index_path(12), "/tabs/12");
}

}  // namespace
}  // namespace quorvane::cli
