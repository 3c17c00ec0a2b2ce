// POST /master-token/reset and POST /tabs/rotate-tokens.
#include "api_routes/route_tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "api_routes/route_rename.h"
#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A per-process folder under the system temp directory, emptied when constructed so leftovers from
// an earlier run with the same pid cannot affect a test, and removed when destroyed.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qv-tokens-" + std::to_string(::getpid()));
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored before removal so the folder can still be emptied if a test
    // narrowed its mode; the error_code overloads keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// Returns the whole file as a string; a missing or unreadable file yields an empty string because
// the stream reads nothing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the live master token through with(), the same access path the routes use, rather than
// touching the data directly.
std::string live_token(daemon_state::SharedState& state) {
  return state.data().with([](daemon_state::SharedStateData& d) { return d.master_token; });
}

TEST(MasterTokenReset, TwoResetsWriteTheSecondTokenPrivatelyAndMakeItLive) {
  TempDir tmp;
  // Neither level of this folder exists yet, so the reset must create the missing folders itself.
  const fs::path dir = tmp.path / "state" / "quorvane";  // made by the route
  daemon_state::SharedState state;
  state.data().with([](daemon_state::SharedStateData& d) { d.master_token = "old"; });
  std::string tokens[2];
  for (std::string& t : tokens) {
    api::ResponseWriter w;
    route_post_master_token_reset(w, state, dir);
    const Response r = parse(w);
    ASSERT_EQ(r.status, 200);
    // The body is {"token":"…"}: 12 framing bytes plus 32 token characters, 44 in all. The token
    // starts at offset 10, just after the 10 characters {"token":" .
    ASSERT_EQ(r.body.size(), std::string(R"({"token":""})").size() + 32) << r.body;
    t = r.body.substr(10, 32);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Each reset draws a fresh token, and the second reset's token is both the live one and the one
  // on disk.
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(live_token(state), tokens[1]);
  EXPECT_EQ(read(dir / "api.token"), tokens[1]);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat((dir / "api.token").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the token file is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(MasterTokenReset, AFailedWriteKeepsTheOldTokenLive) {
  TempDir tmp;
  // api.token is a directory that holds a file: the rename onto it fails.
  fs::create_directories(tmp.path / "api.token");
  { std::ofstream(tmp.path / "api.token" / "keep") << "x"; }
  daemon_state::SharedState state;
  state.data().with([](daemon_state::SharedStateData& d) { d.master_token = "oldtoken"; });
  api::ResponseWriter w;
  // The state folder already holds a directory named api.token, so the final rename cannot replace
  // it.
  route_post_master_token_reset(w, state, tmp.path);
  const Response r = parse(w);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Error");
  // The error text is the system's message for the failed step, after a fixed prefix.
  EXPECT_EQ(r.body, R"({"error":"could not persist token: Is a directory"})");
  EXPECT_EQ(live_token(state), "oldtoken");
  EXPECT_EQ(read(tmp.path / "api.token" / "keep"), "x");
  // The only entry left is the api.token directory itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);  // no temporary left

  // A state folder that cannot hold the file: the system's text alone, no
  // step named before it.
  { std::ofstream(tmp.path / "plain") << "x"; }
  api::ResponseWriter w2;
  // This "folder" is a regular file, so nothing can be created inside it and the system reports
  // Not a directory.
  route_post_master_token_reset(w2, state, tmp.path / "plain");
  const Response r2 = parse(w2);
  EXPECT_EQ(r2.status, 500);
  EXPECT_EQ(r2.body, R"({"error":"could not persist token: Not a directory"})");
  EXPECT_EQ(live_token(state), "oldtoken");
}

// Resets that race each other leave api.token holding the live token: the
// file and the live token change together, one reset at a time.
TEST(MasterTokenReset, ConcurrentResetsLeaveTheFileHoldingTheLiveToken) {
  // 20 rounds of 16 racing resets, 320 in all. After each round's join, the file must equal the
  // live token, and ASSERT stops at the first round that breaks this.
  TempDir tmp;
  daemon_state::SharedState state;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      // The lambda captures state and tmp by reference, which is sound because every thread is
      // joined before either goes out of scope.
      threads.emplace_back([&] {
        api::ResponseWriter w;
        route_post_master_token_reset(w, state, tmp.path);
        EXPECT_EQ(parse(w).status, 200);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(read(tmp.path / "api.token"), live_token(state)) << "round " << round;
  }
}

TEST(RotateTokens, EmptiesSnapshotsCountsSharedTabsAndQueuesEveryTab) {
  daemon_state::SharedState state;
  auto a = snapshot("id-a", "a");
  auto b = snapshot("id-b", "b");
  b.share_token_rw = text("rw");
  auto c = snapshot("id-c", "c");
  c.share_token_ro = text("ro");
  // Of the three tabs, only b (read-write) and c (read-only) carry a share token, so two are
  // expected to be revoked.
  publish(state, {a, b, c});
  // A cached tabs body is planted so the test can see that rotation discards it.
  state.data().with([](daemon_state::SharedStateData& d) { d.cached_tabs_body = std::make_shared<const std::string>("x"); });
  // The generation is read beforehand because one rotation must raise it by exactly one, not once
  // per tab.
  const auto gen = state.snapshot_generation()->load();
  api::ResponseWriter w;
  route_post_rotate_tokens(w, state);
  EXPECT_EQ(parse(w).body, R"({"revoked":2})");
  EXPECT_EQ(state.snapshot_generation()->load(), gen + 1);
  state.data().with([](daemon_state::SharedStateData& d) {
    // Every tab id is queued in snapshot order, including a, which had no token to revoke.
    EXPECT_EQ(d.requests.rotate_token_requests, (std::vector<std::string>{"id-a", "id-b", "id-c"}));
    EXPECT_FALSE(d.cached_tabs_body);
    for (const auto& s : d.snapshots) {
      EXPECT_EQ(*s.share_token_rw, "");
      EXPECT_EQ(*s.share_token_ro, "");
    }
  });
  api::ResponseWriter again;
  route_post_rotate_tokens(again, state);
  // All tokens are already empty, so a second rotation revokes none.
  EXPECT_EQ(parse(again).body, R"({"revoked":0})");
}

// A rotation is one request of its connection, whatever number of tabs it
// queues for: beyond the connection's bound it is refused whole, revoking
// nothing, and the connection may rotate again once the step took what
// waited.
TEST(RotateTokens, CountsAsOneRequestOfItsConnection) {
  install_test_logger();
  daemon_state::SharedState state;
  auto a = snapshot("id-a", "a");
  a.share_token_rw = text("rw");
  publish(state, {a, snapshot("id-b", "b")});
  // Two connection ids: 41 fills its queue bound, and 42 shows that other connections are
  // unaffected.
  const std::uint64_t flooding = 41, other = 42;
  // Each of these rotations queues two tab ids yet must count as one request, or the bound would
  // refuse them halfway through.
  for (std::size_t i = 0; i < daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
    api::ResponseWriter w;
    route_post_rotate_tokens(w, state, flooding);
    ASSERT_EQ(parse(w).status, 200) << i;
  }
  // Republishing restores a's "rw" token, and draining the queue lets the bound be filled again
  // with renames alone.
  publish(state, {a, snapshot("id-b", "b")});
  (void)daemon_state::take_pending_requests(state);
  for (std::size_t i = 0; i < daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
    api::ResponseWriter w;
    route_post_rename(w, state, "/tabs/1/rename", "n", flooding);
    ASSERT_EQ(parse(w).status, 200) << i;
  }
  api::ResponseWriter refused;
  // The bound is now reached, so the rotation is refused with 503.
  route_post_rotate_tokens(refused, state, flooding);
  EXPECT_EQ(parse(refused).status, 503);
  state.data().with([](daemon_state::SharedStateData& d) {
    // The refused rotation must neither empty a's token nor queue any tab.
    EXPECT_EQ(*d.snapshots[0].share_token_rw, "rw") << "a refused rotation revoked a token";
    EXPECT_TRUE(d.requests.rotate_token_requests.empty());
  });
  api::ResponseWriter elsewhere;
  // Connection 42 has its own bound; a's restored token is the only shared one, so one is revoked.
  route_post_rotate_tokens(elsewhere, state, other);
  EXPECT_EQ(parse(elsewhere).body, R"({"revoked":1})");
  (void)daemon_state::take_pending_requests(state);
  // Once the queue is drained, the flooding connection is under its bound again and may rotate.
  api::ResponseWriter again;
  route_post_rotate_tokens(again, state, flooding);
  EXPECT_EQ(parse(again).status, 200);
}

}  // namespace
}  // namespace quorvane::api_routes
