// The relay ingress with a fake forwarder: the hand-over of the head, the
// streamed body, the forwarder's failures, and release at shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "api_http/listener.h"
#include "api_http/log_bridge.h"
#include "api_http/relay_ingress.h"

namespace quorvane::api_http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The value the relay_token hook in start returns and relay_post sends as x-api-key; it differs
// from the master token hook's value.
constexpr const char* kRelayToken = "fedcba9876543210fedcba9876543210";

// Returns a loopback TCP descriptor for the given port, which the caller closes; the receive
// timeout makes a stalled recv fail instead of blocking.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // a safety net against a hung test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Sends the request in one call and reads until the server closes or the timeout fires, so it
// relies on the server closing after a Connection: close request.
std::string round_trip(unsigned short port, const std::string& request) {
  const int fd = connect_to(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The body of a chunked reply, de-chunked; "<bad>" when the framing is off.
std::string dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return "<bad>";
    // The size line is read in base 16, so "1a" means 26 bytes.
    const auto size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    // The zero chunk must be followed by exactly one CRLF, so trailers or extra bytes count as bad
    // framing.
    if (size == 0) return body == "\r\n" ? out : "<bad>";
    // Each chunk's data must be followed by two more bytes for its CRLF, which are skipped without
    // being checked.
    if (body.size() < size + 2) return "<bad>";
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// extra_headers must be whole lines, each ending in CRLF, as they are spliced in before
// Content-Length, which always matches the body.
std::string relay_post(std::string_view path, std::string_view extra_headers, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nx-api-key: " + kRelayToken + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Each test runs one listener thread on an ephemeral loopback port with its own temporary state
// directory; TearDown calls stop, so a test may stop earlier itself.
class RelayForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_api_relay_XXXXXX";
    state_ = fs::path(::mkdtemp(tmpl));
    // Log lines are discarded during the test; TearDown clears the sink again with nullptr.
    set_api_log_sink([](LogLevel, std::string_view) {});
  }
  void TearDown() override {
    stop();
    set_api_log_sink(nullptr);
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  // handler_workers bounds the listener's blocking threads; every non-relay request gets the fixed
  // 204 reply, and the relay hooks supply the key, the egress role and the given forwarder.
  void start(RelayForwarder forwarder, std::size_t handler_workers = kMaxBlockingThreads) {
    ListenerOptions o;
    o.max_blocking_threads = handler_workers;
    o.bind_addr = "127.0.0.1:0";
    o.hooks.master_token = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    o.state_dir = state_;
    o.shutdown_requested = &shutdown_;
    o.hooks.handler = [](std::string_view, const ConnFacts&) {
      return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    };
    o.hooks.relay.relay_token = [] { return std::string(kRelayToken); };
    o.hooks.relay.egress_role = [] { return true; };
    o.hooks.relay.forward = std::move(forwarder);
    thread_ = start_api_listener(std::move(o));
    // The port is learnt from the api.url file the listener writes under the state directory,
    // polled up to 1000 times at 10 ms, then read as the number after a fixed-length prefix.
    const auto url_path = state_ / "quorvane" / "api.url";
    for (int i = 0; i < 1000 && !fs::exists(url_path); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(url_path);
    std::stringstream ss;
    ss << in.rdbuf();
    port_ = static_cast<unsigned short>(std::stoi(ss.str().substr(17)));
  }
  // Setting the flag asks the listener thread to end; the joinable check lets TearDown call this
  // again after a test already has.
  void stop() {
    shutdown_ = true;
    if (thread_.joinable()) thread_.join();
  }

  fs::path state_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
  unsigned short port_ = 0;
};

// The forwarder's 201 and content type come back as a chunked head without Content-Length, its 40
// pieces arrive in order, and it sees the target without the /relay/anthropic prefix but with the
// query, plus application/json although the client sent no content type.
TEST_F(RelayForwardTest, StreamsTheForwardersReply) {
  std::mutex m;
  RelayForwardRequest seen;
  start([&](RelayForwardRequest req, RelayReplySink& sink) {
    {
      std::lock_guard lock(m);
      seen = req;
    }
    sink.head(201, "text/event-stream");
    // chunk reports whether the piece could still go out; this client reads everything, so all 40
    // calls must succeed.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(sink.chunk("piece" + std::to_string(i) + ";"));
  });
  const auto resp = round_trip(port_, relay_post("/relay/anthropic/v1/messages?beta=true",
                                               "anthropic-beta: tools-1\r\n", "{\"a\":1}"));
  const auto head_end = resp.find("\r\n\r\n");
  const auto head = resp.substr(0, head_end);
  EXPECT_EQ(head.rfind("HTTP/1.1 201 Created\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n", 0),
            0u)
      << head;
  // Searching for "ontent-length" catches the header whatever the case of its first letter.
  EXPECT_EQ(head.find("ontent-length"), std::string::npos);
  std::string want;
  for (int i = 0; i < 40; ++i) want += "piece" + std::to_string(i) + ";";
  EXPECT_EQ(dechunk(resp.substr(head_end + 4)), want);
  std::lock_guard lock(m);
  EXPECT_EQ(seen.forward_target, "/v1/messages?beta=true");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_TRUE(seen.is_post);
  EXPECT_TRUE(seen.egress_role);
}

// A fragment is never sent on, so the guard judges the path without it:
// whatever holds a dot segment once the fragment is gone reaches no
// forwarder, in origin and absolute form alike; a path without one goes on
// as before, its fragment dropped.
TEST_F(RelayForwardTest, AFragmentNeverHidesADotSegment) {
  std::mutex m;
  std::vector<std::string> forwarded;
  start([&](RelayForwardRequest req, RelayReplySink& sink) {
    {
      std::lock_guard lock(m);
      forwarded.push_back(req.forward_target);
    }
    sink.head(200, std::nullopt);
  });
  // Each path is also sent in absolute form so that both target forms are shown to meet the same
  // guard.
  const std::string absolute = "http://127.0.0.1:" + std::to_string(port_);
  const char* refused[] = {
      "/relay/anthropic/..#",        "/relay/anthropic/v1/..#x",    "/relay/anthropic/.#",
      "/relay/anthropic/v1/%2e%2e#", "/relay/anthropic/v1/%2E.#/x", "/relay/anthropic/..#?beta=true",
  };
  for (const std::string path : refused) {
    for (const std::string& target : {path, absolute + path}) {
      const auto resp = round_trip(port_, relay_post(target, "", "{}"));
      EXPECT_EQ(resp.rfind("HTTP/1.1 400 ", 0), 0u) << target << ": " << resp;
      // The refusal body is compared with kRelayDotSegment itself, so the test does not hang on
      // its wording.
      EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), kRelayDotSegment) << target;
    }
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(forwarded, std::vector<std::string>{});
    forwarded.clear();
  }
  // Dots after the fragment mark, and a segment like a..b that is more than dots, do not count as
  // dot segments.
  const std::pair<const char*, const char*> passed[] = {
      {"/relay/anthropic/v1/messages#frag", "/v1/messages"},
      {"/relay/anthropic/v1/messages?beta=true#/../..", "/v1/messages?beta=true"},
      {"/relay/anthropic/v1/a..b#..", "/v1/a..b"},
  };
  std::vector<std::string> want;
  for (const auto& [path, sent] : passed) {
    for (const std::string& target : {std::string(path), absolute + path}) {
      const auto resp = round_trip(port_, relay_post(target, "", "{}"));
      EXPECT_EQ(resp.rfind("HTTP/1.1 200 ", 0), 0u) << target << ": " << resp;
      want.emplace_back(sent);
    }
  }
  std::lock_guard lock(m);
  EXPECT_EQ(forwarded, want);
}

// Each mode ends the forwarder differently, one fresh connection per case, all with an empty body.
TEST_F(RelayForwardTest, ForwarderFailuresAnswer502) {
  std::atomic<int> mode{0};
  start([&](RelayForwardRequest, RelayReplySink& sink) {
    switch (mode.load()) {
      case 0: sink.fail("relay not configured (set relay_endpoint_id)"); break;
      case 1: break;  // ends without answering
      case 2: throw std::runtime_error("boom");
      case 3: sink.head(99, std::nullopt); break;
      default: sink.head(200, std::nullopt); break;
    }
  });
  // A fail message comes back behind "relay: "; returning without a head and throwing both read as
  // a dead forward task; status 99 gives 502 with an empty body; a head with no content type gives
  // 200, no content-type header and only the final zero chunk.
  struct Case {
    int mode;
    std::string status;
    std::string body;
  } cases[] = {
      {0, "HTTP/1.1 502 ", "relay: relay not configured (set relay_endpoint_id)"},
      {1, "HTTP/1.1 502 ", "relay: forward task died"},
      {2, "HTTP/1.1 502 ", "relay: forward task died"},
      {3, "HTTP/1.1 502 ", ""},
      {4, "HTTP/1.1 200 ", "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    mode = c.mode;
    const auto resp = round_trip(port_, relay_post("/relay/anthropic/v1/messages", "", ""));
    EXPECT_EQ(resp.rfind(c.status, 0), 0u) << c.mode << ": " << resp;
    EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), c.body) << c.mode;
    if (c.mode == 4) {
      EXPECT_EQ(resp.find("content-type"), std::string::npos);
    }
  }
}

// chunk returns true while the reply can go on; once the client has closed, or shutdown is asked,
// it must return false so the loop ends and finished counts the forwarder.
TEST_F(RelayForwardTest, ForwarderIsReleasedWhenTheClientLeavesOrAtShutdown) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  start([&](RelayForwardRequest, RelayReplySink& sink) {
    ++started;
    sink.head(200, "application/octet-stream");
    const std::string piece(8192, 'z');
    while (sink.chunk(piece)) {
    }
    ++finished;
  });
  {  // a client that goes away mid-reply
    const int fd = connect_to(port_);
    const auto req = relay_post("/relay/anthropic/v1/messages", "", "");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // One successful recv shows the reply has started before the client leaves mid-stream.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  for (int i = 0; i < 1000 && finished.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 1);
  // A client that stays but never reads: shutdown still ends the listener.
  const int idle = connect_to(port_);
  const auto req = relay_post("/relay/anthropic/v1/messages", "", "");
  ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
  // Its request has reached a forwarder, which streams into the full
  // connection when the stop comes.
  for (int i = 0; i < 3000 && started.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);
  // stop joins the listener thread, so by its return the blocked forwarder must have been released
  // and counted as finished.
  stop();
  EXPECT_EQ(finished.load(), 2);
  ::close(idle);
}

TEST_F(RelayForwardTest, OversizedBodyIsRefusedWith413) {
  std::atomic<int> calls{0};
  start([&](RelayForwardRequest, RelayReplySink&) { ++calls; });
  // Only one body byte follows a Content-Length one over kRelayBodyLimit, so the 413 must come
  // from the declared length alone, and the forwarder is never called.
  const std::string req = "POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: " + std::string(kRelayToken) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(kRelayBodyLimit + 1) +
                          "\r\n\r\n{";
  const auto resp = round_trip(port_, req);
  EXPECT_EQ(resp.rfind("HTTP/1.1 413 ", 0), 0u) << resp;
  EXPECT_NE(resp.find("text/plain; charset=utf-8"), std::string::npos) << resp;
  EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "relay: request body exceeds 100 MiB limit");
  EXPECT_EQ(calls.load(), 0);
}

// With one handler worker and two forwarders holding for up to 10 s each, a plain GET is still
// expected to get its 204 at once.
TEST_F(RelayForwardTest, LongForwardsDoNotStarveTheHandlers) {
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  // One handler worker only; two forwarders hold theirs until released.
  start(
      [&](RelayForwardRequest, RelayReplySink& sink) {
        ++running;
        for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
        sink.head(200, std::nullopt);
      },
      1);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    // Each client blocks in round_trip until its forwarder is released, so each runs on its own
    // thread.
    clients.emplace_back([this] { round_trip(port_, relay_post("/relay/anthropic/v1/messages", "", "")); });
  }
  for (int i = 0; i < 1000 && running.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running.load(), 2);
  const auto resp = round_trip(port_, "GET /tabs HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(resp.rfind("HTTP/1.1 204 ", 0), 0u) << resp;
  // Releasing lets both forwarders answer so the client threads can be joined without waiting out
  // their 10 s loops.
  release = true;
  for (auto& t : clients) t.join();
}

}  // namespace
}  // namespace quorvane::api_http
