// The session end to end over a real listener on loopback: a small blocking
// WebSocket client, a shared state with one published tab and its store.
#include <gtest/gtest.h>

#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_http/listener.h"
#include "api_http/reply_budget.h"
#include "api_http/upgraded.h"
#include "api_ws/hook.h"
#include "api_ws/session.h"
#include "fixtures.h"
#include "lib/zlib_util.h"
#include "model/json_value.h"
#include "support/box_workers.h"

namespace quorvane::api_ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// How long what a test waits for (a frame, a close) may take to happen: a
// bound, never a measure. A machine loaded far beyond its cores takes many
// times longer than an idle one to send a large frame.
constexpr std::chrono::milliseconds kWaitBound = 60s;

struct WsMsg {
  int opcode = -1;  // -1: nothing within the wait
  Bytes payload;
};

class Client {
 public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects and upgrades; the status line of the answer.
  // `rcvbuf` other than 0: the socket's receive buffer, set before connecting.
  std::string open(unsigned short port, const std::string& target, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), 0);
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(kWaitBound)) return "no answer";
    }
    const auto end = buf_.find("\r\n\r\n");
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return head.substr(0, head.find("\r\n"));
  }
  void send(const Bytes& payload, std::uint8_t opcode = 2) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    ::send(fd_, f.data(), f.size(), 0);
  }
  WsMsg recv(std::chrono::milliseconds wait = kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto m = take()) return *m;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms || !fill(std::chrono::duration_cast<std::chrono::milliseconds>(left))) return {};
    }
  }
  // The next binary message (control frames skipped).
  WsMsg next_binary(std::chrono::milliseconds wait = kWaitBound) {
    while (true) {
      WsMsg m = recv(wait);
      if (m.opcode == -1 || m.opcode == 2 || m.opcode == 8) return m;
    }
  }
  void close_socket() {
    ::close(fd_);
    fd_ = -1;
  }
  // Whether the server ends the connection within `wait` (what it sends
  // before that is dropped).
  bool closed_within(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      timeval tv{0, 50'000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<WsMsg> take() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data());
    std::uint64_t len = p[1] & 0x7F;
    std::size_t pos = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      pos = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      pos = 10;
    }
    if (buf_.size() < pos + len) return std::nullopt;
    WsMsg m;
    m.opcode = p[0] & 0x0F;
    m.payload.assign(p + pos, p + pos + len);
    buf_.erase(0, pos + len);
    return m;
  }
  int fd_ = -1;
  std::string buf_;
};

// The output bytes a frame carries (type 2 raw, type 10 inflated).
Bytes output_of(const WsMsg& m) {
  if (m.payload.empty()) return {};
  if (m.payload[0] == 2) return Bytes(m.payload.begin() + 1, m.payload.end());
  if (m.payload[0] == 10) {
    auto r = lib::gunzip_member(std::span(m.payload).subspan(1));
    return r ? *r : Bytes{};
  }
  return {};
}

Bytes text_lines(std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the output\r\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

class WsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_api_ws_XXXXXX";
    state_ = fs::path(::mkdtemp(tmpl));
    shared_ = testing::make_shared({testing::make_tab("id-0")});
    ring_ = shared_->data().with([](daemon_state::SharedStateData& d) { return d.snapshots[0].output; });
  }
  void TearDown() override {
    shutdown_ = true;
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  void start(bool read_only = false, std::chrono::milliseconds write_stall = api_http::kWriteStallTimeout,
             std::size_t max_connections = api_http::kMaxOpenConnections) {
    api_http::ListenerOptions o;
    o.bind_addr = "127.0.0.1:0";
    o.max_connections = max_connections;
    o.read_only = read_only;
    o.write_timeout = write_stall;
    o.state_dir = state_;
    o.shutdown_requested = &shutdown_;
    o.hooks.ws_upgrade = make_ws_upgrade_hook(shared_, read_only, board_);
    thread_ = api_http::start_api_listener(std::move(o));
    const auto url_path = state_ / "quorvane" / "api.url";
    for (int i = 0; i < 1000 && !fs::exists(url_path); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(url_path);
    std::stringstream ss;
    ss << in.rdbuf();
    port_ = static_cast<unsigned short>(std::stoi(ss.str().substr(17)));
  }
  void push(const Bytes& b) {
    ring_->with([&](pty_ring::PtyRing& r) { r.push(b); });
  }
  Bytes all_output() {
    Bytes out;
    ring_->with([&](pty_ring::PtyRing& r) { out = r.read_from(0); });
    return out;
  }
  // Opens a session and reads its status frame.
  void open(Client& c, const std::string& query = "token=master-token", int rcvbuf = 0) {
    ASSERT_EQ(c.open(port_, "/tabs/0/ws?" + query, rcvbuf), "HTTP/1.1 101 Switching Protocols");
    const WsMsg status = c.next_binary();
    ASSERT_EQ(status.opcode, 2);
    ASSERT_FALSE(status.payload.empty());
    ASSERT_EQ(status.payload[0], 3);
  }

  fs::path state_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
  unsigned short port_ = 0;
  std::shared_ptr<daemon_state::SharedState> shared_;
  pty_ring::PtyRingHandle ring_;
  std::shared_ptr<BoxCountBoard> board_;
};

TEST_F(WsSessionTest, SmallReplayInOneFrameWithoutPreview) {
  push(text_lines(10 * 1024));
  start();
  Client c;
  open(c);
  const WsMsg out = c.next_binary();
  ASSERT_EQ(out.opcode, 2);
  EXPECT_EQ(out.payload[0], 10);
  EXPECT_EQ(output_of(out), all_output());
}

TEST_F(WsSessionTest, LargeReplayGetsAPreviewFirst) {
  push(text_lines(300 * 1024));
  start();
  Client c;
  open(c);
  const WsMsg preview = c.next_binary();
  ASSERT_EQ(preview.opcode, 2);
  EXPECT_EQ(preview.payload[0], 12);
  Bytes got;
  while (got.size() < all_output().size()) {
    const WsMsg m = c.next_binary();
    ASSERT_EQ(m.opcode, 2);
    const Bytes b = output_of(m);
    got.insert(got.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got, all_output());
}

// A viewer far behind gets the output in frames of bounded size, one after
// the other, without a gap or a repeat.
TEST_F(WsSessionTest, FarBehindViewerGetsBoundedFrames) {
  Bytes noise(1'500'000);
  std::uint32_t x = 7;
  for (auto& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  push(noise);
  start();
  Client c;
  open(c, "token=master-token&since=1");
  Bytes got;
  int frames = 0;
  while (got.size() < noise.size() - 1) {
    const WsMsg m = c.next_binary();
    ASSERT_EQ(m.opcode, 2);
    const Bytes b = output_of(m);
    EXPECT_LE(b.size(), kMaxFrameOutput);
    got.insert(got.end(), b.begin(), b.end());
    ++frames;
  }
  EXPECT_EQ(got, Bytes(noise.begin() + 1, noise.end()));
  EXPECT_GE(frames, 6);
}

// A stop while viewers follow a tab printing colour-heavy output: their
// large frames are compressed on the listener's workers, still busy as the
// listener stops. The stop ends every worker before the listener's runtime
// goes (a worker that outlived it would post into freed memory, which the
// sanitizer build reports); every viewer is cut.
TEST_F(WsSessionTest, StopWhileViewersFollowABusyTab) {
  constexpr int kRounds = 4;
  constexpr int kViewers = 3;
  for (int round = 0; round < kRounds; ++round) {
    shutdown_ = false;
    // The address file of the round before names a port closed by now.
    std::error_code ec;
    fs::remove(state_ / "quorvane" / "api.url", ec);
    start();
    std::atomic<bool> feeding{true};
    std::thread feeder([this, &feeding, round] {
      std::uint32_t k = static_cast<std::uint32_t>(round) * 7919u;
      while (feeding) {
        std::string chunk;
        while (chunk.size() < 96 * 1024) {
          chunk += "\x1b[38;2;" + std::to_string(k % 256) + ";" + std::to_string((k * 7) % 256) + ";" +
                   std::to_string((k * 13) % 256) + "m" + static_cast<char>('A' + k % 26);
          ++k;
        }
        push(Bytes(chunk.begin(), chunk.end()));
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::unique_ptr<Client>> viewers;
    std::vector<std::thread> readers;
    std::atomic<bool> reading{true};
    std::atomic<int> following{0};
    for (int i = 0; i < kViewers; ++i) {
      viewers.push_back(std::make_unique<Client>());
      open(*viewers.back(), "token=master-token&since=0");
    }
    for (auto& v : viewers) {
      readers.emplace_back([&reading, &following, c = v.get()] {
        bool counted = false;
        while (reading) {
          const WsMsg m = c->recv(100ms);
          if (!counted && m.opcode == 2 && !m.payload.empty() && (m.payload[0] == 2 || m.payload[0] == 10)) {
            counted = true;
            ++following;
          }
        }
      });
    }
    for (int i = 0; i < 30000 && following < kViewers; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(following.load(), kViewers) << "round " << round << ": every viewer gets output";
    shutdown_ = true;
    thread_.join();
    feeding = false;
    feeder.join();
    reading = false;
    for (auto& r : readers) r.join();
    for (auto& v : viewers) EXPECT_TRUE(v->closed_within(kWaitBound)) << "round " << round;
  }
}

TEST_F(WsSessionTest, ResumeAtTheEndThenLiveOutput) {
  push(text_lines(5000));
  start();
  Client c;
  open(c, "token=master-token&since=5000");
  EXPECT_EQ(c.next_binary(300ms).opcode, -1);
  EXPECT_EQ(ring_->viewers()->load(), 1u);
  const Bytes more{'h', 'e', 'l', 'l', 'o'};
  push(more);
  const WsMsg m = c.next_binary();
  ASSERT_EQ(m.opcode, 2);
  EXPECT_EQ(m.payload, (Bytes{2, 'h', 'e', 'l', 'l', 'o'}));
  c.close_socket();
  for (int i = 0; i < 200 && ring_->viewers()->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ring_->viewers()->load(), 0u);
}

TEST_F(WsSessionTest, SinceBeyondTheEndStartsAtTheEnd) {
  push(text_lines(100));
  start();
  Client c;
  open(c, "token=master-token&since=999999");
  // Where its bytes will start, then nothing until there is output.
  const WsMsg position = c.next_binary();
  ASSERT_EQ(position.opcode, 2);
  const std::string json(position.payload.begin(), position.payload.end());
  EXPECT_EQ(json, "\x0d{\"store\":\"" + ring_->id() + "\",\"offset\":100,\"reset\":false,\"read_only\":false}");
  EXPECT_EQ(c.next_binary(300ms).opcode, -1);
  push(Bytes{'x'});
  const WsMsg m = c.next_binary();
  EXPECT_EQ(m.payload, (Bytes{2, 'x'}));
}

// What a session sends after its status frame: the position frame when
// due (its JSON exactly), the preview when the whole store is replayed, then
// the output from where the position says, byte for byte. The store holds
// [100000, 300000) of the tab's output.
class WsPositionTest : public WsSessionTest {
 protected:
  static constexpr std::uint64_t kCap = 200'000, kPrinted = 300'000, kStart = kPrinted - kCap;
  void SetUp() override {
    WsSessionTest::SetUp();
    ring_ = pty_ring::make_shared_ring(kCap);
    shared_->data().with([&](daemon_state::SharedStateData& d) { d.snapshots[0].output = ring_; });
    printed_ = text_lines(kPrinted);
    push(printed_);
  }
  std::string position(std::uint64_t offset, bool reset, bool read_only = false) const {
    return "\x0d{\"store\":\"" + ring_->id() + "\",\"offset\":" + std::to_string(offset) +
           ",\"reset\":" + (reset ? "true" : "false") + ",\"read_only\":" + (read_only ? "true" : "false") + "}";
  }
  // The frames after the status: each position frame as its text, "preview"
  // for a preview, and the output bytes gathered until `want` of them came
  // (or nothing more comes).
  std::vector<std::string> frames_after_status(Client& c, std::size_t want, Bytes& output) {
    std::vector<std::string> seen;
    while (output.size() < want || want == 0) {
      const WsMsg m = c.next_binary(want == 0 ? 300ms : kWaitBound);
      if (m.opcode != 2) break;
      if (m.payload[0] == 13) {
        seen.emplace_back(m.payload.begin(), m.payload.end());
      } else if (m.payload[0] == 12) {
        seen.emplace_back("preview");
      } else {
        const Bytes b = output_of(m);
        output.insert(output.end(), b.begin(), b.end());
      }
    }
    return seen;
  }
  Bytes printed_from(std::uint64_t offset) const { return Bytes(printed_.begin() + offset, printed_.end()); }
  Bytes printed_;
};

TEST_F(WsPositionTest, StartCases) {
  start();
  const std::string id = ring_->id();
  struct Case {
    std::string name, query;
    std::vector<std::string> frames;  // position frames and previews before the output
    std::uint64_t from;               // where the output starts; kPrinted: none
  } cases[] = {
      {"no store, since held", "since=150000", {}, 150000},
      {"no store, since at the start", "since=100000", {}, kStart},
      {"no store, since dropped", "since=50", {position(kStart, false)}, kStart},
      {"no store, from 0", "since=0", {position(kStart, false), "preview"}, kStart},
      {"no store, beyond the end", "since=999999", {position(kPrinted, false)}, kPrinted},
      {"first connect", "since=0&store=", {position(kStart, false), "preview"}, kStart},
      {"this store, since held", "since=150000&store=" + id, {position(150000, false)}, 150000},
      {"this store, at the end", "since=300000&store=" + id, {position(kPrinted, false)}, kPrinted},
      {"this store, since dropped", "since=50&store=" + id, {position(kStart, true), "preview"}, kStart},
      {"this store, beyond the end", "since=999999&store=" + id, {position(kStart, true), "preview"}, kStart},
      {"another store", "since=150000&store=0123456789abcdef", {position(kStart, true), "preview"}, kStart},
      {"no store known", "since=150000&store=", {position(kStart, true), "preview"}, kStart},
      {"read-only token", "since=150000&store=" + id, {position(150000, false, true)}, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ro = c.name == "read-only token";
    Client client;
    open(client, std::string(ro ? "token=ro-token&" : "token=master-token&") + c.query);
    Bytes output;
    const Bytes want = printed_from(c.from);
    EXPECT_EQ(frames_after_status(client, want.size(), output), c.frames);
    EXPECT_TRUE(output == want) << output.size() << " bytes instead of " << want.size();
  }
}

// Bytes the store dropped before the session sent them: a position frame
// says where the next ones start, and the frame cache is keyed there.
TEST_F(WsPositionTest, GapMidSessionIsTold) {
  start();
  Client c;
  open(c, "token=master-token&since=300000");
  for (int i = 0; i < 200 && ring_->viewers()->load() != 1; ++i) std::this_thread::sleep_for(10ms);
  const Bytes more = text_lines(1'000'000);
  push(more);  // one push beyond the capacity: the store keeps its last 200000 bytes
  const std::uint64_t from = kPrinted + more.size() - kCap;
  Bytes output;
  EXPECT_EQ(frames_after_status(c, kCap, output), std::vector<std::string>{position(from, false)});
  EXPECT_TRUE(output == Bytes(more.end() - kCap, more.end()));
  ring_->with([&](pty_ring::PtyRing& r) {
    ASSERT_FALSE(r.frame_cache().empty());
    EXPECT_EQ(r.frame_cache().front().from, from);
  });
}

TEST_F(WsSessionTest, ViewersAtOneOffsetShareTheCachedFrame) {
  start();
  Client a, b;
  open(a);
  open(b);
  for (int i = 0; i < 200 && ring_->viewers()->load() != 2; ++i) std::this_thread::sleep_for(10ms);
  const Bytes chunk = text_lines(4000);
  push(chunk);
  const WsMsg fa = a.next_binary(), fb = b.next_binary();
  EXPECT_EQ(fa.payload, fb.payload);
  EXPECT_EQ(output_of(fa), chunk);
  ring_->with([&](pty_ring::PtyRing& r) {
    ASSERT_EQ(r.frame_cache().size(), 1u);
    EXPECT_EQ(r.frame_cache().back().from, 0u);
    EXPECT_EQ(r.frame_cache().back().to, chunk.size());
    EXPECT_EQ(*r.frame_cache().back().frame, fa.payload);
  });
}

TEST_F(WsSessionTest, HeartbeatAndStatusChange) {
  start();
  Client c;
  open(c, "token=ro-token");
  c.send(Bytes{11});
  for (int i = 0; i < 200 && ring_->heartbeat_ms()->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(ring_->heartbeat_ms()->load(), 0u);
  shared_->data().with([](daemon_state::SharedStateData& d) { d.snapshots[0].locked = true; });
  shared_->snapshot_generation()->fetch_add(1);
  const WsMsg m = c.next_binary();
  ASSERT_EQ(m.opcode, 2);
  ASSERT_EQ(m.payload[0], 3);
  const std::string json(m.payload.begin() + 1, m.payload.end());
  EXPECT_NE(json.find("\"locked\":true,\"lock_reason\":\"manual\""), std::string::npos) << json;
}

TEST_F(WsSessionTest, RefusedMessagesCloseWithCodeAndReason) {
  start();
  Client ro;
  open(ro, "token=ro-token");
  ro.send(Bytes{7});
  WsMsg m = ro.next_binary();
  ASSERT_EQ(m.opcode, 8);
  EXPECT_EQ(m.payload, (Bytes{0x03, 0xF0, 'r', 'e', 'a', 'd', '-', 'o', 'n', 'l', 'y'}));

  Client full;
  open(full);
  shared_->data().with([](daemon_state::SharedStateData& d) { d.snapshots.clear(); });
  full.send(Bytes{1, 'x'});
  m = full.next_binary();
  ASSERT_EQ(m.opcode, 8);
  EXPECT_EQ(std::string(m.payload.begin() + 2, m.payload.end()), "tab vanished");
  EXPECT_EQ(m.payload[0] << 8 | m.payload[1], 1001);
}

// Sessions keep their connections' slots in the listener by credential:
// share-token sessions together at most half of them, a further one is
// refused with a close that says why; the master token's sessions always
// get in, the oldest share-token session making room once the owner's fill
// the rest.
TEST_F(WsSessionTest, ShareTokenSessionsHoldOnlyTheirShareOfTheListener) {
  start(false, api_http::kWriteStallTimeout, 4);
  struct Case {
    const char* name;
    const char* query;
    bool opens;  // false: refused with its close
  } cases[] = {
      {"ro1", "token=ro-token", true},       {"rw1", "token=rw-token", true},
      {"ro2", "token=ro-token", false},      {"rw2", "token=rw-token", false},
      {"m1", "token=master-token", true},    {"m2", "token=master-token", true},
      {"m3", "token=master-token", true},    {"m4", "token=master-token", true},
  };
  std::map<std::string, std::unique_ptr<Client>> open_sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<Client>();
    ASSERT_EQ(client->open(port_, std::string("/tabs/0/ws?") + c.query), "HTTP/1.1 101 Switching Protocols");
    const WsMsg first = client->next_binary();
    if (c.opens) {
      ASSERT_EQ(first.opcode, 2);
      ASSERT_EQ(first.payload.at(0), 3);
      open_sessions[c.name] = std::move(client);
      continue;
    }
    ASSERT_EQ(first.opcode, 8);
    ASSERT_GE(first.payload.size(), 2u);
    EXPECT_EQ(first.payload[0] << 8 | first.payload[1], 1013);
    EXPECT_EQ(std::string(first.payload.begin() + 2, first.payload.end()),
              "too many share-link sessions; try again later");
  }
  // The owner's four sessions fill the listener: both share-token sessions
  // were cut, and the owner's own are all there is.
  for (const char* cut : {"ro1", "rw1"}) EXPECT_TRUE(open_sessions[cut]->closed_within(kWaitBound)) << cut;
  Client late;
  EXPECT_NE(late.open(port_, "/tabs/0/ws?token=master-token"), "HTTP/1.1 101 Switching Protocols");
  for (const char* kept : {"m1", "m2", "m3", "m4"}) EXPECT_FALSE(open_sessions[kept]->closed_within(200ms)) << kept;
}

// A viewer that stops reading holds up neither the tab's writes nor another
// viewer; it falls behind inside the store only.
TEST_F(WsSessionTest, StalledViewerBlocksNobody) {
  start();
  Client stalled, live;
  open(stalled);
  open(live);
  for (int i = 0; i < 200 && ring_->viewers()->load() != 2; ++i) std::this_thread::sleep_for(10ms);
  Bytes last;
  for (int i = 0; i < 64; ++i) {
    Bytes chunk(128 * 1024);
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<std::uint8_t>((j * 7 + i) % 251);
    push(chunk);
    last = chunk;
  }
  // 8 MiB pushed: no push waited for the stalled viewer.
  std::uint64_t end = 0;
  ring_->with([&](pty_ring::PtyRing& r) { end = r.end(); });
  // The live viewer reaches the end of the output.
  Bytes tail;
  while (tail != last) {
    const WsMsg m = live.next_binary();
    ASSERT_EQ(m.opcode, 2);
    const Bytes b = output_of(m);
    tail.insert(tail.end(), b.begin(), b.end());
    if (tail.size() > last.size()) tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(last.size()));
  }
  EXPECT_EQ(tail, last);
  EXPECT_EQ(end, 64u * 128 * 1024);
}

using Change = void (*)(daemon_state::SharedStateData&);

// What the token routes do: the change and the raised credential generation
// under the record's lock, then the news to the sessions.
void revoke(daemon_state::SharedState& shared, Change change) {
  shared.data().with([&](daemon_state::SharedStateData& d) {
    change(d);
    shared.credential_generation().fetch_add(1);
  });
  shared.credential_watchers().tell();
}

// A session lives no longer than the credential it was opened with: a new
// master token ends the sessions the old one opened, rotated share tokens
// end theirs, and what such a session sends after that reaches nothing.
TEST_F(WsSessionTest, RevokedCredentialEndsItsSessions) {
  const Change reset_master = [](daemon_state::SharedStateData& d) { d.master_token = "another-master"; };
  const Change rotate_shares = [](daemon_state::SharedStateData& d) {
    d.snapshots[0].share_token_rw = daemon_state::make_shared_text(std::string());
    d.snapshots[0].share_token_ro = daemon_state::make_shared_text(std::string());
  };
  struct Case {
    const char* query;
    Change change;
    bool ends;
  };
  const Case cases[] = {
      {"token=master-token", reset_master, true},
      {"token=rw-token", rotate_shares, true},
      {"token=ro-token", rotate_shares, true},
      {"token=master-token", rotate_shares, false},
      {"token=rw-token", reset_master, false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    shared_->data().with([](daemon_state::SharedStateData& d) {
      d.master_token = "master-token";
      d.snapshots[0].share_token_rw = daemon_state::make_shared_text("rw-token");
      d.snapshots[0].share_token_ro = daemon_state::make_shared_text("ro-token");
      d.requests.input_requests.clear();
    });
    Client v;
    open(v, c.query);
    const bool read_only = std::string(c.query) == "token=ro-token";
    revoke(*shared_, c.change);
    // Typed at once, before the session's next look at its credential (a
    // read-only session types nothing anyway).
    if (!read_only) v.send(Bytes{1, 'z'});
    WsMsg m;
    do {
      m = v.next_binary(c.ends ? kWaitBound : 400ms);
    } while (m.opcode == 2);  // output or status frames before the close
    if (c.ends) {
      ASSERT_EQ(m.opcode, 8);
      EXPECT_EQ(m.payload[0] << 8 | m.payload[1], 1008);
      EXPECT_EQ(std::string(m.payload.begin() + 2, m.payload.end()), "credential revoked");
    } else {
      EXPECT_EQ(m.opcode, -1);
    }
    const std::size_t queued =
        shared_->data().with([](daemon_state::SharedStateData& d) { return d.requests.input_requests.size(); });
    EXPECT_EQ(queued, c.ends || read_only ? 0u : 1u);
  }
}

// A revoked session ends at once even while a frame waits for a viewer
// that takes nothing (the writer never comes back to look), and its viewer
// gets nothing the tab printed after the revocation: what waited for it is
// dropped with a reset.
TEST_F(WsSessionTest, RevokedSessionEndsWhileItsViewerTakesNothing) {
  // No write-stall close within the test: only the revocation ends it.
  start(false, std::chrono::minutes(10));
  Client v;
  open(v, "token=ro-token", 4096);
  for (int i = 0; i < 200 && ring_->viewers()->load() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ring_->viewers()->load(), 1u);
  // Noise gzip cannot shrink, a store's worth at a time, more than the
  // connection's send queue takes: the session waits in a write.
  std::mt19937 rng(3);
  Bytes chunk(pty_ring::kTabRingCapacity);
  for (int i = 0; i < 4; ++i) {
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    push(chunk);
    std::this_thread::sleep_for(200ms);
  }
  revoke(*shared_, [](daemon_state::SharedStateData& d) {
    d.snapshots[0].share_token_ro = daemon_state::make_shared_text(std::string());
  });
  const std::string mark = "printed after the revocation";
  push(Bytes(mark.begin(), mark.end()));
  for (int i = 0; i < 6000 && ring_->viewers()->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ring_->viewers()->load(), 0u);
  // What reaches the viewer ends before the mark.
  std::string got;
  while (true) {
    const WsMsg m = v.recv();
    if (m.opcode != 2) break;
    const Bytes out = output_of(m);
    got.append(out.begin(), out.end());
  }
  EXPECT_EQ(got.find(mark), std::string::npos);
  EXPECT_LT(got.size(), chunk.size());
}

// A viewer that takes nothing while its tab prints is closed once its
// writes have made no progress for the listener's write-stall limit; a
// viewer that reads stays.
TEST_F(WsSessionTest, ViewerThatTakesNothingIsClosed) {
  start(false, 300ms);
  Client silent, reading;
  open(silent, "token=ro-token", 2048);
  open(reading);
  for (int i = 0; i < 200 && ring_->viewers()->load() != 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ring_->viewers()->load(), 2u);
  // Noise gzip cannot shrink, until the silent viewer's connection is full
  // and its session gone; the reading viewer keeps up meanwhile.
  std::mt19937 rng(7);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (ring_->viewers()->load() == 2 && std::chrono::steady_clock::now() < give_up) {
    Bytes chunk(256 * 1024);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    push(chunk);
    for (WsMsg m = reading.recv(50ms); m.opcode != -1; m = reading.recv(50ms)) {
    }
  }
  EXPECT_EQ(ring_->viewers()->load(), 1u);
  // The reading viewer still gets what comes next.
  push(Bytes{'e', 'n', 'd'});
  Bytes tail;
  while (tail.size() < 3 || !std::equal(tail.end() - 3, tail.end(), "end")) {
    const WsMsg m = reading.next_binary();
    ASSERT_EQ(m.opcode, 2);
    const Bytes b = output_of(m);
    tail.insert(tail.end(), b.begin(), b.end());
  }
}

// A connection whose send queue takes every byte at once while its peer
// acknowledges none: what a queue fed by other connections' freed memory
// looks like. Reads wait until the connection is closed.
constexpr auto kWaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

class SwallowingStream : public api_http::UpgradedStream {
 public:
  SwallowingStream(boost::asio::io_context& io, std::shared_ptr<std::atomic<bool>> closed)
      : io_(io), read_wait_(io), closed_(std::move(closed)) {}
  boost::asio::any_io_executor get_executor() override { return io_.get_executor(); }
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer) override {
    read_wait_.expires_at(std::chrono::steady_clock::time_point::max());
    if (!*closed_) (void)co_await read_wait_.async_wait(kWaitTuple);
    co_return ReadResult{boost::asio::error::operation_aborted, 0};
  }
  boost::asio::awaitable<ReadResult> write_some(std::span<const boost::asio::const_buffer> buffers) override {
    if (*closed_) co_return ReadResult{boost::asio::error::operation_aborted, 0};
    std::size_t n = 0;
    for (const auto& b : buffers) n += b.size();
    co_return ReadResult{boost::system::error_code(), n};
  }
  std::optional<lib::TcpPeerProgress> peer_progress() override {
    return lib::TcpPeerProgress{0, std::uint64_t{1} << 30};
  }
  void shutdown_send() override {}
  void close() override {
    *closed_ = true;
    read_wait_.cancel();
  }
  void expires_after(std::chrono::steady_clock::duration) override {}
  void expires_never() override {}

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer read_wait_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// The stall counts what the viewer acknowledged, not what the connection
// accepted: a viewer that acknowledges nothing is closed within the stall
// limit even while every write is taken whole.
TEST_F(WsSessionTest, ViewerThatAcknowledgesNothingIsClosedThoughWritesAreTaken) {
  boost::asio::io_context io;
  // Declared after the runtime: its workers end before the runtime goes.
  api_http::BlockingPool pool(1);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto conn = std::make_unique<api_http::UpgradedConnection>();
  conn->stream = std::make_unique<SwallowingStream>(io, closed);
  conn->write_stall = 300ms;
  conn->pool = &pool;
  conn->gate = std::make_shared<api_http::RuntimeGate>();
  WsSessionStart start;
  start.shared = shared_;
  start.tab_id = "id-0";
  start.output = ring_;
  start.credential = WsCredential{WsCredentialKind::Master, "master-token"};
  start_ws_session(std::move(conn), std::move(start));
  std::thread runner([&io] { io.run(); });

  // The tab keeps printing, so the session keeps writing; only the peer's
  // acknowledgements can tell that nobody reads.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  int line = 0;
  while (!*closed && std::chrono::steady_clock::now() < give_up) {
    const std::string text = "line " + std::to_string(line++) + "\r\n";
    push(Bytes(text.begin(), text.end()));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(*closed);
  for (int i = 0; i < 200 && ring_->viewers()->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ring_->viewers()->load(), 0u);
  io.stop();
  runner.join();
}

// The frame a session holds while its viewer does not take it counts
// against the daemon-wide reply budget, under the session's credential: no
// more than a frame's bytes and the frame made of them while it is made, and
// the frame alone while it waits for the viewer; it is given back when the
// session ends. (A look may fall in any of those moments: only the waiting
// frame is waited for.)
TEST_F(WsSessionTest, HeldFrameCountsInTheReplyBudget) {
  start();
  Client silent;
  open(silent, "token=ro-token", 2048);
  const auto held = [] { return api_http::reply_budget().used(api_http::CredentialClass::ReadOnly); };
  constexpr std::size_t kOneFrame = kMaxFrameOutput + kFrameOverhead;
  std::mt19937 rng(11);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Noise until the connection takes no more and the session waits with
  // one frame.
  bool waits = false;
  while (!waits && std::chrono::steady_clock::now() < give_up) {
    Bytes chunk(256 * 1024);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    push(chunk);
    std::this_thread::sleep_for(50ms);
    const std::size_t now = held();
    EXPECT_LE(now, kMaxOutputHeld);
    if (now == 0 || now > kOneFrame) continue;
    // Waiting, the session holds the same frame a while later.
    std::this_thread::sleep_for(300ms);
    waits = held() == now;
  }
  EXPECT_TRUE(waits) << "last held: " << held();
  EXPECT_EQ(api_http::reply_budget().used(api_http::CredentialClass::Full), 0u);
  silent.close_socket();
  for (int i = 0; i < 500 && held() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held(), 0u);
}

// A refused reservation may close another holder, whose callback runs on
// the asking session's thread: that happens with the tab's store unlocked,
// so the tab's reader never waits for the budget's choice. Once room comes
// back the output that waited goes out.
TEST_F(WsSessionTest, BudgetRefusalLeavesTheStoreUnlocked) {
  start();
  Client v;
  open(v, "token=ro-token");
  struct Seen {
    std::atomic<bool> done{false};
    std::atomic<bool> store_free{false};
    std::future<void> probe;
  };
  auto seen = std::make_shared<Seen>();
  api_http::ReplyHolder hog(api_http::reply_budget(), [seen, ring = ring_] {
    // Kept in `seen`: a future's destructor would wait for the probe here.
    seen->probe = std::async(std::launch::async, [ring] { ring->with([](pty_ring::PtyRing&) {}); });
    seen->store_free = seen->probe.wait_for(kWaitBound) == std::future_status::ready;
    seen->done = true;
  });
  const std::size_t room = api_http::reply_budget().available(api_http::CredentialClass::ReadOnly);
  ASSERT_TRUE(hog.try_reserve(api_http::CredentialClass::ReadOnly, room));
  // Only a holder without progress for the grace is picked.
  std::this_thread::sleep_for(api_http::kNoProgressGrace + 200ms);
  const Bytes chunk = text_lines(3000);
  push(chunk);
  for (int i = 0; i < 500 && !seen->done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(seen->done);
  EXPECT_TRUE(seen->store_free);
  hog.release(api_http::CredentialClass::ReadOnly, room);
  Bytes got;
  while (got.size() < chunk.size()) {
    const WsMsg m = v.next_binary();
    ASSERT_EQ(m.opcode, 2);
    if (m.payload[0] == 3) continue;
    const Bytes b = output_of(m);
    got.insert(got.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got, chunk);
}

TEST_F(WsSessionTest, PingGetsPong) {
  start();
  Client c;
  open(c);
  c.send(Bytes{'p', 'q'}, 9);
  WsMsg m;
  do {
    m = c.recv();
  } while (m.opcode == 2);
  EXPECT_EQ(m.opcode, 10);
  EXPECT_EQ(m.payload, (Bytes{'p', 'q'}));
}

}  // namespace
}  // namespace quorvane::api_ws

namespace quorvane::api_ws {
namespace {

// The tab's boxes are walked on the pool, never on the listener's thread: a
// walk that hangs (a folder whose mount stopped answering after its look)
// holds up no other viewer, and the counts come once it ends.
TEST_F(WsSessionTest, BoxWalkRunsOffTheListener) {
  const fs::path cwd = state_ / "w";
  fs::create_directories(cwd / "outbox");
  std::ofstream(cwd / "outbox/a") << "a";
  shared_->data().with(
      [&](daemon_state::SharedStateData& d) { d.snapshots[0].cwd = daemon_state::make_shared_text(cwd.string()); });
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    bool opened = false;
    void open() {
      if (!opened) p.set_value();
      opened = true;
    }
    ~Gate() { open(); }
  } gate;
  // Shared with the walks, which may come after the test's end.
  auto walking = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> released = gate.f;
  board_ = std::make_shared<BoxCountBoard>(nullptr, [walking, released](const std::string& c) {
    *walking = true;
    released.wait();
    return walk_box_tally(c);
  });
  start();
  Client first;
  open(first);
  for (int i = 0; i < 60'000 && !*walking; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(*walking);
  // The listener answers a new viewer while the walk hangs.
  Client second;
  open(second);
  gate.open();
  std::string json;
  while (json.find("\"outbox_count\":1,") == std::string::npos) {
    const WsMsg m = first.next_binary();
    ASSERT_EQ(m.opcode, 2);
    if (m.payload[0] == 3) json.assign(m.payload.begin() + 1, m.payload.end());
  }
}

}  // namespace
}  // namespace quorvane::api_ws

namespace quorvane::api_ws {
namespace {

// The first status a viewer gets shows the files already in its tab's
// boxes, also as the first viewer of the tab: it waits for the board's
// first count of the folder. A folder that does not answer, or whose
// count does not end within the wait, gets its first status all the same,
// with the counts at 0.
class FirstCountTest : public WsSessionTest {
 protected:
  void SetUp() override {
    WsSessionTest::SetUp();
    cwd_ = state_ / "w";
    fs::create_directories(cwd_ / "outbox");
    std::ofstream(cwd_ / "outbox/a") << "a";
    std::ofstream(cwd_ / "outbox/b") << "b";
    shared_->data().with([&](daemon_state::SharedStateData& d) {
      d.snapshots[0].cwd = daemon_state::make_shared_text(cwd_.string());
    });
  }
  void TearDown() override {
    // A walk still waiting ends first: the listener's end joins its worker.
    released_.set_value();
    WsSessionTest::TearDown();
  }
  // The outbox count of the first status, and how long it took.
  std::pair<std::string, std::chrono::steady_clock::duration> first_outbox_count() {
    start();
    const auto t0 = std::chrono::steady_clock::now();
    Client c;
    EXPECT_EQ(c.open(port_, "/tabs/0/ws?token=master-token"), "HTTP/1.1 101 Switching Protocols");
    const WsMsg status = c.next_binary();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (status.opcode != 2 || status.payload.empty() || status.payload[0] != 3) return {"no status", took};
    const std::string json(status.payload.begin() + 1, status.payload.end());
    const auto at = json.find("\"outbox_count\":");
    if (at == std::string::npos) return {json, took};
    return {json.substr(at + 15, json.find(',', at) - at - 15), took};
  }

  fs::path cwd_;
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
};

TEST_F(FirstCountTest, AWalkThatTakesAWhileIsWaitedFor) {
  board_ = std::make_shared<BoxCountBoard>(nullptr, [](const std::string& c) {
    std::this_thread::sleep_for(300ms);
    return walk_box_tally(c);
  });
  EXPECT_EQ(first_outbox_count().first, "2");
}

TEST_F(FirstCountTest, AFolderThatDoesNotAnswerIsNotWaitedFor) {
  auto held = std::make_shared<test_support::HandedRequests>();
  board_ = std::make_shared<BoxCountBoard>(std::make_shared<box_worker::BoxWork>(
      test_support::held_worker(held, [](const box_worker::Request&) { return true; }), 100ms));
  const auto [count, took] = first_outbox_count();
  EXPECT_EQ(count, "0");
  EXPECT_LT(took, kFirstCountWait);
}

TEST_F(FirstCountTest, AWalkThatDoesNotEndIsWaitedForWithinTheBound) {
  std::shared_future<void> release = release_;
  board_ = std::make_shared<BoxCountBoard>(nullptr, [release](const std::string& c) {
    release.wait();
    return walk_box_tally(c);
  });
  const auto [count, took] = first_outbox_count();
  EXPECT_EQ(count, "0");
  EXPECT_GE(took, kFirstCountWait);
}

// The session's output never waits for its tab's folder to be walked:
// while the walk hangs, output goes out.
TEST_F(FirstCountTest, OutputGoesOnWhileTheFolderIsWalked) {
  std::shared_future<void> release = release_;
  auto walking = std::make_shared<std::atomic<bool>>(false);
  board_ = std::make_shared<BoxCountBoard>(nullptr, [release, walking](const std::string& c) {
    *walking = true;
    release.wait();
    return walk_box_tally(c);
  });
  start();
  Client c;
  open(c);
  for (int i = 0; i < 60'000 && !*walking; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(*walking);
  const Bytes lines = text_lines(2000);
  push(lines);
  Bytes got;
  while (got.size() < lines.size()) {
    const WsMsg m = c.next_binary();
    ASSERT_EQ(m.opcode, 2);
    const Bytes b = output_of(m);
    got.insert(got.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got, lines);
}

}  // namespace
}  // namespace quorvane::api_ws
