// Starts the plain listener on a free loopback port with a fake handler and
// talks to it over raw sockets.
#include "api_http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "api_http/log_bridge.h"
#include "api_http/upgraded.h"

namespace quorvane::api_http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMaster = "0123456789abcdef0123456789abcdef";
constexpr const char* kRelayToken = "fedcba9876543210fedcba9876543210";

std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a safety net against a hung test, not a timing check
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `want` bytes are buffered or the peer closes.
  bool fill(std::size_t want) {
    char chunk[65536];
    while (buf_.size() < want) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response: its head and a Content-Length body. Empty on close.
  std::string read_response(bool head_only = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(buf_.size() + 1)) return {};
    }
    std::size_t total = end + 4;
    std::string head = buf_.substr(0, end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("\r\ncontent-length: ");
    const bool informational = head.rfind("HTTP/1.1 1", 0) == 0;
    if (cl != std::string::npos && !head_only && !informational) {
      total += std::stoull(head.substr(cl + 18));
    }
    if (!fill(total)) return {};
    std::string out = buf_.substr(0, total);
    buf_.erase(0, total);
    return out;
  }

  // Everything until the peer closes.
  std::string read_until_close() {
    fill(std::string::npos);
    return std::exchange(buf_, {});
  }

  // Whether the peer closed (a read returns 0 or a reset).
  bool closed() {
    char c;
    const auto n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_api_http_XXXXXX";
    state_ = fs::path(::mkdtemp(tmpl));
    set_api_log_sink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(level, std::string(line));
    });
  }
  void TearDown() override {
    stop();
    set_api_log_sink(nullptr);
    std::error_code ec;
    fs::remove_all(state_, ec);
  }

  ListenerOptions options() {
    ListenerOptions o;
    o.bind_addr = "127.0.0.1:0";
    o.master_token = kMaster;
    o.state_dir = state_;
    o.shutdown_requested = &shutdown_;
    o.hooks.handler = [this](std::string_view raw, const ConnFacts& facts) {
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        raws_.emplace_back(raw);
        facts_.push_back(facts);
        reply = respond_ ? respond_(raw) : ok_response("ok");
      }
      return reply;
    };
    o.hooks.relay.relay_token = [] { return std::string(kRelayToken); };
    o.hooks.relay.egress_role = [] { return false; };
    return o;
  }

  void start(ListenerOptions o) {
    thread_ = start_api_listener(std::move(o));
    const auto url_path = state_ / "quorvane" / "api.url";
    for (int i = 0; i < 1000 && !fs::exists(url_path); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(url_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    url_ = ss.str();
    ASSERT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << url_;
    port_ = static_cast<unsigned short>(std::stoi(url_.substr(17)));
  }
  void start() { start(options()); }

  void stop() {
    shutdown_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> raws() {
    std::lock_guard lock(mutex_);
    return raws_;
  }
  std::vector<std::pair<LogLevel, std::string>> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  bool has_log(LogLevel level, const std::string& line) {
    for (const auto& [l, text] : logs()) {
      if (l == level && text == line) return true;
    }
    return false;
  }

  fs::path state_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
  std::string url_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> raws_;
  std::vector<ConnFacts> facts_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
  std::function<std::string(std::string_view)> respond_;
};

TEST_F(ListenerTest, WritesApiUrlAndLogsListeningAndClosing) {
  start();
  EXPECT_EQ(url_, api_url_text(port_));
  EXPECT_NE(port_, 0);
  EXPECT_TRUE(has_log(LogLevel::Info, "API: listening on 127.0.0.1:0 (HTTP/1.1)"));
  stop();
  EXPECT_TRUE(has_log(LogLevel::Info, "API: SIGTERM received, closing :127.0.0.1:0 listener"));
  Client after(port_);
  EXPECT_FALSE(after.connected());
}

TEST_F(ListenerTest, HandsRequestOverAsRawTextAndSendsResponseBack) {
  start();
  Client c(port_);
  c.send("GET /tabs?lines=5 HTTP/1.1\r\nHost: here\r\nAccept: a/b\r\nX-Two: 1\r\naccept: c/d\r\n"
         "Content-Length: 0\r\nX-Bad: caf\xC3\xA9\r\n\r\n");
  const auto resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\ndate: ", 0), 0u) << resp;
  EXPECT_EQ(body_of(resp), "ok");
  ASSERT_EQ(raws().size(), 1u);
  EXPECT_EQ(raws()[0],
            "GET /tabs?lines=5 HTTP/1.1\r\nhost: here\r\naccept: a/b\r\naccept: c/d\r\nx-two: 1\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(facts_.at(0).peer_is_loopback);
  EXPECT_FALSE(facts_.at(0).read_only);
}

TEST_F(ListenerTest, BodiesReachHandlerWhole) {
  start();
  Client c(port_);
  c.send("POST /tabs HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  const auto r = raws();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "POST /tabs HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r[1], "POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 5\r\n\r\nabcde");
}

TEST_F(ListenerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  Client c(port_);
  for (int i = 0; i < 20; ++i) {
    c.send("GET /tabs HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(c.read_response()), "ok") << i;
  }
  // Pipelined requests are answered in order.
  c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  EXPECT_EQ(raws().size(), 22u);
  // HTTP/1.0 without keep-alive is closed after its answer.
  Client old(port_);
  old.send("GET /tabs HTTP/1.0\r\n\r\n");
  const auto all = old.read_until_close();
  EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << all;
}

TEST_F(ListenerTest, Http2PrefaceIsClosedWithoutResponse) {
  start();
  Client c(port_);
  c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24));
  EXPECT_EQ(c.read_until_close(), "");
  EXPECT_TRUE(raws().empty());
}

TEST_F(ListenerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start();
  Client c(port_);
  c.send("POST /tabs HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("data");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  ASSERT_EQ(raws().size(), 1u);
  EXPECT_EQ(raws()[0], "POST /tabs HTTP/1.1\r\nexpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata");
}

TEST_F(ListenerTest, HeadLimitsAreAnsweredByTheHttpLayer) {
  start();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(420000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {[] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 101; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 "},
      {"GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
      {"GET / HTTX/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send(c.request);
    const auto all = cl.read_until_close();
    EXPECT_EQ(all.rfind(c.status_line, 0), 0u) << all.substr(0, 60);
  }
  // Exactly 100 header fields and a 65,534-byte target are served.
  std::string hundred = "GET /" + std::string(65533, 'a') + " HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) hundred += "X-H" + std::to_string(i) + ": v\r\n";
  Client ok(port_);
  ok.send(hundred + "\r\n");
  EXPECT_EQ(body_of(ok.read_response()), "ok");
  EXPECT_EQ(raws().size(), 1u);
}

TEST_F(ListenerTest, OverLargeBodiesStopAtTheLimit) {
  const std::uint64_t limit = 4 * 1024 * 1024;
  respond_ = [](std::string_view raw) {
    return raw.find("Content-Length: 4194305\r\n") != std::string_view::npos
               ? std::string("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig")
               : ok_response("ok");
  };
  start();
  {  // declared too large: refused before any body byte is read
    Client c(port_);
    c.send("POST /tabs HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
    const auto all = c.read_until_close();
    EXPECT_EQ(all.rfind("HTTP/1.1 413 ", 0), 0u) << all;
    EXPECT_NE(all.find("connection: close"), std::string::npos);
  }
  {  // chunked: collection stops once the limit is passed
    Client c(port_);
    c.send("POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i) c.send("100000\r\n" + chunk + "\r\n");
    const auto resp = c.read_response();
    EXPECT_EQ(resp.rfind("HTTP/1.1 413 ", 0), 0u) << resp.substr(0, 80);
  }
  {  // exactly the limit is handed on
    Client c(port_);
    c.send("POST /tabs HTTP/1.1\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n");
    c.send(std::string(limit, 'y'));
    EXPECT_EQ(body_of(c.read_response()), "ok");
  }
  const auto r = raws();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "POST /tabs HTTP/1.1\r\nexpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(r[1], "POST /tabs HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(r[2].size(), std::string("POST /tabs HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n").size() + limit);
}

TEST_F(ListenerTest, UnusableHandlerResponsesAnswer500) {
  start();
  struct Case {
    std::string raw;
    std::string want_prefix;
    std::string want_body;
  } cases[] = {
      {"", "HTTP/1.1 500 ", ""},
      {"garbage", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 200 OK\r\nX-Bad: a\x01z\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 42 Odd\r\n\r\n", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 ", ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", "HTTP/1.1 200 ", "hel"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      respond_ = [raw = c.raw](std::string_view) { return raw; };
    }
    Client cl(port_);
    cl.send("GET /tabs HTTP/1.1\r\n\r\n");
    const auto resp = cl.read_response();
    EXPECT_EQ(resp.rfind(c.want_prefix, 0), 0u) << resp;
    EXPECT_EQ(body_of(resp), c.want_body);
  }
}

TEST_F(ListenerTest, HeadRequestsGetNoBodyBytes) {
  start();
  Client c(port_);
  c.send("HEAD /tabs HTTP/1.1\r\n\r\n");
  const auto resp = c.read_response(true);
  EXPECT_NE(resp.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(body_of(resp), "");
  // The connection stays usable: no stray body bytes precede the next answer.
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  EXPECT_EQ(raws().at(0).rfind("HEAD /tabs HTTP/1.1\r\n", 0), 0u);
}

// A body sent from a file: its announced length in pieces, the connection
// kept for the next request; a file that ends early cuts the connection.
TEST_F(ListenerTest, FileBodiesAreSentFromTheFile) {
  const fs::path file = state_ / "body.bin";
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  std::ofstream(file, std::ios::binary) << content;
  const auto answer_with = [file](std::uint64_t length) {
    RawAnswer a("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(length) + "\r\n\r\n");
    a.file = std::make_shared<lib::FileBody>(
        lib::FileBody{lib::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), length});
    return a;
  };
  ListenerOptions o = options();
  o.hooks.handler = [&](std::string_view raw, const ConnFacts&) -> RawAnswer {
    if (raw.rfind("GET /short ", 0) == 0) return answer_with(content.size() + 1000);
    if (raw.rfind("GET /file ", 0) == 0) return answer_with(content.size());
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  start(std::move(o));

  Client c(port_);
  c.send("GET /file HTTP/1.1\r\n\r\n");
  const std::string resp = c.read_response();
  EXPECT_NE(resp.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(resp) == content);
  c.send("HEAD /file HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response(true)), "");
  c.send("GET /other HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");

  Client cut(port_);
  cut.send("GET /short HTTP/1.1\r\n\r\n");
  const std::string all = cut.read_until_close();
  EXPECT_NE(all.find("Content-Length: " + std::to_string(content.size() + 1000) + "\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(all) == content);
  EXPECT_TRUE(cut.closed());  // closed by the server, not a read timeout
}

TEST_F(ListenerTest, RelayIngressAnswersItself) {
  start();
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /relay/anthropic/api/hello?x=1 HTTP/1.1\r\n\r\n", "200", "{}"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nAuthorization: Bearer " + std::string(kMaster) +
           "\r\nContent-Length: 2\r\n\r\n{}",
       "401",
       "relay: unauthorized (local hop: presented the MASTER token \xE2\x80\x94 the relay takes `quorvane relay "
       "token` only)"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: \r\nAuthorization: Bearer " +
           std::string(kRelayToken) + "\r\n\r\n",
       "401", "relay: unauthorized (local hop: no credential presented)"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: nope\r\n\r\n", "401",
       "relay: unauthorized (local hop: credential did not match this instance's relay token)"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: " + std::string(kRelayToken) +
           "\r\nContent-Length: 2\r\n\r\n{}",
       "502", "relay: relay not configured (set relay_endpoint_id)"},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send(c.request);
    const auto resp = cl.read_response();
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 " + c.status) << resp;
    EXPECT_EQ(body_of(resp), c.body);
    EXPECT_EQ(resp.find("X-Robots-Tag"), std::string::npos);
  }
  EXPECT_TRUE(has_log(LogLevel::Warn,
                      "relay: 401 on POST /relay/anthropic/v1/messages (local hop, 32 chars presented): presented the "
                      "MASTER token \xE2\x80\x94 the relay takes `quorvane relay token` only"));
  // Paths that only look like relay traffic go to the handler.
  Client h(port_);
  h.send("GET /relay/anthropic HTTP/1.1\r\n\r\nGET /relay/anthropicx HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(h.read_response()), "ok");
  EXPECT_EQ(body_of(h.read_response()), "ok");
  EXPECT_EQ(raws().size(), 2u);
}

TEST_F(ListenerTest, StreamPathsGoToTheUpgradeHook) {
  auto o = options();
  std::string seen_key;
  o.hooks.ws_upgrade = [&seen_key](const WsUpgradeRequest& up) {
    seen_key = up.key;
    FrontReply r;
    r.status = 400;
    r.body = "hooked";
    return r;
  };
  start(std::move(o));
  Client c(port_);
  c.send("POST /tabs/by-id/abc/ws?token=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "hooked");
  EXPECT_EQ(seen_key, "abc");
  EXPECT_TRUE(raws().empty());
}

TEST_F(ListenerTest, SwitchingProtocolsHandsTheConnectionOver) {
  auto o = options();
  o.hooks.ws_upgrade = [](const WsUpgradeRequest&) {
    FrontReply r;
    r.status = 101;
    r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"Sec-WebSocket-Accept", "abc="}};
    r.body = "switching to websocket protocol";
    r.take_over = [](std::unique_ptr<UpgradedConnection> conn) {
      // Echo what was read past the head, then a marker, from the new owner.
      const auto data = conn->leftover.data();
      std::string out(static_cast<const char*>(data.data()), data.size());
      out += "|owned";
      boost::system::error_code ec;
      boost::asio::write(conn->stream.socket(), boost::asio::buffer(out), ec);
    };
    return r;
  };
  start(std::move(o));
  Client c(port_);
  c.send("GET /tabs/0/ws?token=x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nFRAME");
  const auto all = c.read_until_close();
  EXPECT_EQ(all.rfind("HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                      "Sec-WebSocket-Accept: abc=\r\ndate: ", 0),
            0u)
      << all;
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "FRAME|owned");
}

TEST_F(ListenerTest, StreamPathsWithoutHookAreRefused) {
  start();
  Client c(port_);
  c.send("GET /tabs/0/ws?token=x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  const auto resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 401 ", 0), 0u);
  EXPECT_NE(resp.find("x-robots-tag: noindex, nofollow, noarchive\r\n"), std::string::npos);
  EXPECT_EQ(body_of(resp), "invalid or missing token");
}

TEST_F(ListenerTest, BodyThatBreaksOffIsNotHandedOn) {
  start();
  Client c(port_);
  c.send("POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  const auto resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 400 ", 0), 0u) << resp;
  EXPECT_EQ(body_of(resp), "bad body");
  EXPECT_TRUE(raws().empty());
}

TEST_F(ListenerTest, HalfClosedClientGetsNoResponse) {
  respond_ = [](std::string_view) {
    std::this_thread::sleep_for(100ms);  // lets the client's FIN arrive first
    return ok_response("ok");
  };
  start();
  Client c(port_);
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  c.shutdown_send();
  EXPECT_EQ(c.read_until_close(), "");
}

TEST_F(ListenerTest, ConnectionsBeyondTheCapAreClosed) {
  auto o = options();
  o.max_connections = 1;
  start(std::move(o));
  Client first(port_);
  first.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(first.read_response()), "ok");
  Client second(port_);
  EXPECT_TRUE(second.closed());
  first.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(first.read_response()), "ok");
}

TEST_F(ListenerTest, ShutdownCutsOpenConnections) {
  start();
  Client idle(port_);
  idle.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(idle.read_response()), "ok");
  stop();
  EXPECT_TRUE(idle.closed());
}

TEST_F(ListenerTest, BindFailureIsLoggedAndLeavesApiUrlAlone) {
  start();
  stop();
  // Hold the port with a plain socket, then try to bind the same address.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  {
    std::ofstream(state_ / "quorvane" / "api.url", std::ios::trunc) << "old";
  }
  shutdown_ = false;
  auto o = options();
  o.bind_addr = taken;
  api_listener_thread(std::move(o));  // returns at once
  ::close(holder);
  bool found = false;
  for (const auto& [level, line] : logs()) {
    if (level == LogLevel::Error && line.rfind("API: failed to bind " + taken + ": ", 0) == 0) found = true;
  }
  EXPECT_TRUE(found);
  std::ifstream in(state_ / "quorvane" / "api.url");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "old");
}

}  // namespace
}  // namespace quorvane::api_http
