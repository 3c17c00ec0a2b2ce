// Where a session's blocking work waits: in the lane of its credential, as
// a replay until the session caught up with its tab and as live work from
// then on; and a session whose memory waits for that work is never let go
// for it. Each session runs over a connection whose peer takes and
// acknowledges every byte at once (a viewer reading at full speed), on a
// runtime of the test's own, with lanes the test can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_http/reply_budget.h"
#include "api_http/session_lanes.h"
#include "api_http/upgraded.h"
#include "api_ws/frames.h"
#include "api_ws/session.h"
#include "fixtures.h"
#include "lib/zlib_util.h"

namespace quorvane::api_ws {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using api_http::LaneWork;
using api_http::SessionLanes;

// A bound on what a test waits for, never a measure.
constexpr auto kBound = 60s;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// What a session wrote, shared with the test.
struct Wire {
  std::mutex mu;
  std::string written;
  std::atomic<bool> closed{false};

  // The binary messages written so far: their payloads.
  std::vector<Bytes> messages() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Bytes> out;
    std::size_t pos = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(written.data());
    while (written.size() - pos >= 2) {
      std::uint64_t len = p[pos + 1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (written.size() - pos < 4) break;
        len = (std::uint64_t{p[pos + 2]} << 8) | p[pos + 3];
        head = 4;
      } else if (len == 127) {
        if (written.size() - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[pos + 2 + i];
        head = 10;
      }
      if (written.size() - pos < head + len) break;
      if ((p[pos] & 0x0F) == 2) out.emplace_back(p + pos + head, p + pos + head + len);
      pos += head + len;
    }
    return out;
  }
  // The output bytes of the output frames written so far.
  Bytes output() {
    Bytes out;
    for (const Bytes& m : messages()) {
      if (m.empty()) continue;
      if (m[0] == kTagOutput) out.insert(out.end(), m.begin() + 1, m.end());
      if (m[0] == kTagGzipOutput) {
        auto r = lib::gunzip_member(std::span(m).subspan(1));
        if (r) out.insert(out.end(), r->begin(), r->end());
      }
    }
    return out;
  }
  bool has(std::uint8_t tag) {
    for (const Bytes& m : messages()) {
      if (!m.empty() && m[0] == tag) return true;
    }
    return false;
  }
};

// A connection whose peer takes every byte at once and acknowledges it.
// Reads wait until the connection is closed.
class ReadingPeerStream : public api_http::UpgradedStream {
 public:
  ReadingPeerStream(boost::asio::io_context& io, std::shared_ptr<Wire> wire)
      : io_(io), read_wait_(io), wire_(std::move(wire)) {}
  boost::asio::any_io_executor get_executor() override { return io_.get_executor(); }
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer) override {
    read_wait_.expires_at(std::chrono::steady_clock::time_point::max());
    if (!wire_->closed) (void)co_await read_wait_.async_wait(kTuple);
    co_return ReadResult{boost::asio::error::operation_aborted, 0};
  }
  boost::asio::awaitable<ReadResult> write_some(std::span<const boost::asio::const_buffer> buffers) override {
    if (wire_->closed) co_return ReadResult{boost::asio::error::operation_aborted, 0};
    std::size_t n = 0;
    std::lock_guard<std::mutex> g(wire_->mu);
    for (const auto& b : buffers) {
      wire_->written.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    total_ += n;
    co_return ReadResult{boost::system::error_code(), n};
  }
  std::optional<lib::TcpPeerProgress> peer_progress() override { return lib::TcpPeerProgress{total_, 0}; }
  void shutdown_send() override {}
  void close() override {
    wire_->closed = true;
    read_wait_.cancel();
  }
  void expires_after(std::chrono::steady_clock::duration) override {}
  void expires_never() override {}

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer read_wait_;
  std::shared_ptr<Wire> wire_;
  std::uint64_t total_ = 0;
};

Bytes text_bytes(std::size_t n, int seed = 0) {
  Bytes out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    const std::string line = "line " + std::to_string(i * 7 + static_cast<std::size_t>(seed)) + " of the output\r\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

template <class F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class SessionWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = testing::make_shared({testing::make_tab("id-0", "rw-token", "ro-token")});
    ring_ = shared_->data().with([](daemon_state::SharedStateData& d) { return d.snapshots[0].output; });
  }
  void TearDown() override {
    // The runtime stops first, so that nothing runs on it while the lanes
    // drop what waits in them (sessions among it); what their workers post
    // then waits on the stopped runtime and goes with it.
    io_.stop();
    if (runner_.joinable()) runner_.join();
    if (lanes_) lanes_->shutdown();
  }
  void make_lanes(api_http::LaneLimits limits) { lanes_ = std::make_unique<SessionLanes>(limits); }
  void push(const Bytes& b) {
    ring_->with([&](pty_ring::PtyRing& r) { r.push(b); });
  }
  std::uint64_t end() {
    std::uint64_t e = 0;
    ring_->with([&](pty_ring::PtyRing& r) { e = r.end(); });
    return e;
  }
  // Starts a session of `credential` from `since`; what it writes.
  std::shared_ptr<Wire> open(WsCredential credential, std::uint64_t since = 0) {
    auto wire = std::make_shared<Wire>();
    auto conn = std::make_unique<api_http::UpgradedConnection>();
    conn->stream = std::make_unique<ReadingPeerStream>(io_, wire);
    conn->pool = &lanes_->workers();
    conn->lanes = lanes_.get();
    conn->gate = std::make_shared<api_http::RuntimeGate>();
    WsSessionStart start;
    start.shared = shared_;
    start.tab_id = "id-0";
    start.output = ring_;
    start.since = since;
    start.session_read_only = credential.kind == WsCredentialKind::ShareReadOnly;
    start.credential = std::move(credential);
    start_ws_session(std::move(conn), std::move(start));
    if (!runner_.joinable()) runner_ = std::thread([this] { io_.run(); });
    return wire;
  }
  // Holds the seats of `kind` in `lane`, as other sessions of its
  // credential would.
  std::vector<SessionLanes::Seat> hold(const std::string& lane, LaneWork kind, std::size_t n) {
    auto got = std::make_shared<std::vector<SessionLanes::Seat>>();
    for (std::size_t i = 0; i < n; ++i) {
      lanes_->ask(lane, kind, [got](SessionLanes::Seat s) { got->push_back(std::move(s)); });
    }
    EXPECT_EQ(got->size(), n);
    return std::move(*got);
  }
  // Runs on the session's runtime once what was posted to it before ran.
  void settle() {
    std::promise<void> p;
    auto f = p.get_future();
    boost::asio::post(io_, [&p] { p.set_value(); });
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  }

  boost::asio::io_context io_;
  std::unique_ptr<SessionLanes> lanes_;
  std::thread runner_;
  std::shared_ptr<daemon_state::SharedState> shared_;
  pty_ring::PtyRingHandle ring_;
};

// A viewer's replay waits behind its own link's work only: with every
// replay seat of one link held, another link's viewer gets its preview and
// its whole replay, while a viewer of the busy link waits and gets its own
// once a seat is given back.
TEST_F(SessionWorkTest, AReplayWaitsOnlyInItsOwnCredentialsLane) {
  make_lanes({2, 1, 4, 4, 8});
  const Bytes stored = text_bytes(200 * 1024);
  push(stored);
  std::vector<SessionLanes::Seat> held = hold("ro:ro-token", LaneWork::Replay, 1);
  auto busy = open(WsCredential{WsCredentialKind::ShareReadOnly, "ro-token"});
  auto other = open(WsCredential{WsCredentialKind::ShareReadWrite, "rw-token"});
  auto master = open(WsCredential{WsCredentialKind::Master, "master-token"});
  for (auto* w : {&other, &master}) {
    EXPECT_TRUE(eventually([&] { return (*w)->output() == stored; }));
    EXPECT_TRUE((*w)->has(kTagPreview));
  }
  EXPECT_TRUE(eventually([&] { return lanes_->waiting("ro:ro-token", LaneWork::Replay) == 1; }));
  // Waiting, it holds nothing of the reply budget.
  EXPECT_EQ(api_http::reply_budget().used(api_http::CredentialClass::ReadOnly), 0u);
  EXPECT_TRUE(busy->has(kTagStatus));
  EXPECT_FALSE(busy->has(kTagPreview));
  EXPECT_TRUE(busy->output().empty());
  held.clear();
  EXPECT_TRUE(eventually([&] { return busy->output() == stored; }));
  EXPECT_TRUE(busy->has(kTagPreview));
}

// A session that caught up with its tab makes its frames as live work: with
// every replay seat of its lane held by viewers still replaying, its output
// goes out; a session that has not caught up yet waits for them.
TEST_F(SessionWorkTest, LiveOutputDoesNotWaitForReplays) {
  make_lanes({2, 1, 4, 4, 8});
  push(text_bytes(100));
  const WsCredential master{WsCredentialKind::Master, "master-token"};
  auto live = open(master, end());
  EXPECT_TRUE(eventually([&] { return live->has(kTagStatus); }));
  std::vector<SessionLanes::Seat> held = hold("master", LaneWork::Replay, 1);
  // Enough to be made on a worker.
  const Bytes more = text_bytes(100 * 1024, 3);
  push(more);
  EXPECT_TRUE(eventually([&] { return live->output() == more; }));
  auto replaying = open(master, 0);
  EXPECT_TRUE(eventually([&] { return lanes_->waiting("master", LaneWork::Replay) == 1; }));
  EXPECT_TRUE(replaying->output().empty());
  held.clear();
  EXPECT_TRUE(eventually([&] { return replaying->output().size() == end(); }));
}

// The reply budget asks for the session that holds the most without its
// viewer taking anything to be closed. A session whose bytes wait for its
// own work (its preview's job, queued behind a busy worker) is not waiting
// on its viewer: it is spared, and its preview and output follow.
TEST_F(SessionWorkTest, BudgetSparesASessionWaitingForItsOwnWork) {
  make_lanes({2, 2, 4, 4, 1});
  const Bytes stored = text_bytes(200 * 1024);
  push(stored);
  // The only worker is busy until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  lanes_->workers().submit([released] { released.wait(); });
  auto& budget = api_http::reply_budget();
  const std::size_t before = budget.used(api_http::CredentialClass::ReadOnly);
  auto wire = open(WsCredential{WsCredentialKind::ShareReadOnly, "ro-token"});
  // The preview's replay is counted while its job waits.
  ASSERT_TRUE(eventually([&] { return budget.used(api_http::CredentialClass::ReadOnly) >= before + stored.size(); }));
  std::this_thread::sleep_for(api_http::kNoProgressGrace + 300ms);
  // The budget fills up, and a further ask makes it pick a holder to close.
  api_http::ReplyHolder hog(budget, [] {});
  ASSERT_TRUE(hog.try_reserve(api_http::CredentialClass::ReadOnly,
                              budget.available(api_http::CredentialClass::ReadOnly)));
  api_http::ReplyHolder asker(budget, [] {});
  EXPECT_FALSE(asker.try_reserve(api_http::CredentialClass::ReadOnly, 1));
  settle();
  EXPECT_FALSE(wire->closed);
  hog.release(api_http::CredentialClass::ReadOnly, hog.held(api_http::CredentialClass::ReadOnly));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return wire->output() == stored; }));
  EXPECT_TRUE(wire->has(kTagPreview));
  EXPECT_FALSE(wire->closed);
}

}  // namespace
}  // namespace quorvane::api_ws
