// The TLS listener thread in-process: its log lines, no api.url, HTTP/1.1
// over TLS by ALPN, the handshake time limit and the connection cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api_http/listener.h"
#include "api_http/log_bridge.h"
#include "api_http/tls_setup.h"
#include "accepted_sockets.h"
#include "lib/tcp_no_delay.h"

namespace quorvane::api_http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMaster = "0123456789abcdef0123456789abcdef";

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // a safety net against a hung test, not a timing check
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TlsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a client writing to a closed connection
    char tmpl[] = "/tmp/qv_tls_listener_XXXXXX";
    state_ = fs::path(::mkdtemp(tmpl));
    set_api_log_sink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    TlsSetupInputs in;
    in.state_dir = state_;
    tls_ = prepare_tls(in);
    ASSERT_NE(tls_, nullptr);
  }
  void TearDown() override {
    shutdown_ = true;
    if (thread_.joinable()) thread_.join();
    set_api_log_sink({});
    fs::remove_all(state_);
  }

  // A port drawn free may be taken by another test before the listener
  // binds it: the listener then logs the bind failure and ends, and the
  // start goes on with another port.
  void start(std::size_t max_connections = kMaxOpenConnections) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      addr_ = "127.0.0.1:" + std::to_string(port_);
      ListenerOptions o;
      o.bind_addr = addr_;
      o.state_dir = state_;
      o.shutdown_requested = &shutdown_;
      o.tls = tls_;
      o.max_connections = max_connections;
      o.handshake_timeout = 300ms;
      o.hooks.master_token = [] { return std::string(kMaster); };
      o.hooks.handler = [](std::string_view raw, const ConnFacts&) {
        // A large reply for the slow readers.
        if (raw.starts_with("GET /big ")) {
          return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + std::string(8388608, 'r'));
        }
        return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      };
      thread_ = std::thread(api_tls_listener_thread, std::move(o));
      const std::string listening = "API: TLS listening on " + addr_ + " (HTTP/2 + HTTP/1.1 via ALPN)";
      const std::string taken = "API: failed to bind " + addr_ + ": *";
      bool port_taken = false;
      for (int i = 0; i < 500 && !port_taken; ++i) {
        if (wait_log(listening, 1)) return;
        port_taken = wait_log(taken, 1);
      }
      if (!port_taken) break;
      thread_.join();
    }
    FAIL() << "the TLS listener did not start";
  }

  bool wait_log(const std::string& line, int polls = 500) {
    for (int i = 0; i < polls; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& l : logs_) {
          if (l == line || (line.back() == '*' && l.starts_with(line.substr(0, line.size() - 1)))) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A TLS client on `fd` offering `alpn` (wire form); null when the
  // handshake fails.
  SSL* handshake(int fd, std::string_view alpn) {
    if (!client_) {
      client_.reset(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
    }
    SSL* ssl = SSL_new(client_.get());
    SSL_set_fd(ssl, fd);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return ssl;
  }

  // Sends `request` over HTTP/1.1 and reads nothing, through a receive
  // buffer of 4096 bytes: a reader that holds its connection.
  SSL* slow_reader(const std::string& request) {
    const int fd = connect_to(port_);
    if (fd < 0) return nullptr;
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SSL* ssl = handshake(fd, std::string_view("\x08http/1.1", 9));
    if (!ssl) {
      ::close(fd);
      return nullptr;
    }
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    return ssl;
  }

  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> client_;
  std::shared_ptr<TlsServerConfig> tls_;
  fs::path state_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
  unsigned short port_ = 0;
  std::string addr_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(TlsListener, Http11OverTlsAndTheClosingLine) {
  start();
  EXPECT_FALSE(fs::exists(state_ / "quorvane" / "api.url"));
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  SSL* ssl = handshake(fd, std::string_view("\x08http/1.1", 9));
  ASSERT_NE(ssl, nullptr);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
  const std::string req = "GET /tabs HTTP/1.1\r\nHost: x\r\n\r\n";
  SSL_write(ssl, req.data(), static_cast<int>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  SSL_free(ssl);
  ::close(fd);

  shutdown_ = true;
  thread_.join();
  EXPECT_TRUE(wait_log("API/TLS: SIGTERM received, closing :" + addr_ + " listener"));
}

// HTTP/1.1 over TLS, on a connection whose handshake is over: it sends its
// answers without waiting on its peer's acknowledgements, and a request sent
// as the stop begins gets the stopping answer before the connection closes.
TEST_F(TlsListener, AnswersGoOutAtOnceAndAtTheStop) {
  start();
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  SSL* ssl = handshake(fd, std::string_view("\x08http/1.1", 9));
  ASSERT_NE(ssl, nullptr);
  // The answer, read until its body "ok" or the connection's end.
  const auto ask = [ssl] {
    const std::string req = "GET /tabs HTTP/1.1\r\nHost: x\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("ok")) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  EXPECT_TRUE(ask().starts_with("HTTP/1.1 200 OK\r\n"));
  const std::vector<int> accepted = accepted_sockets(port_);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(lib::has_tcp_no_delay(accepted.front()));

  shutdown_ = true;
  ASSERT_TRUE(wait_log("API/TLS: SIGTERM received, closing :" + addr_ + " listener", 3000));
  const std::string answer = ask();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
  SSL_free(ssl);
  ::close(fd);
}

TEST_F(TlsListener, SilentClientIsDroppedAfterTheHandshakeLimit) {
  start();
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server, not by the safety net
  ::close(fd);
  EXPECT_TRUE(wait_log("API/TLS: handshake failed: *"));
}

// An HTTP/2 client over an established TLS connection, one request at a
// time.
class H2OverTls {
 public:
  explicit H2OverTls(SSL* ssl) : ssl_(ssl) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
                std::size_t vl, std::uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status") {
            static_cast<H2OverTls*>(u)->status_ = std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t, std::uint32_t, void* u) {
          static_cast<H2OverTls*>(u)->done_ = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2OverTls() { nghttp2_session_del(session_); }

  // The status of GET `path` with `authorization`; 0 when the connection
  // ended first.
  int get(const std::string& path, const std::string& authorization) {
    std::string nv[][2] = {{":method", "GET"}, {":path", path}, {":scheme", "https"}, {":authority", "x"},
                           {"authorization", authorization}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : nv) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    status_ = 0;
    done_ = false;
    nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    while (!done_) {
      const std::uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) SSL_write(ssl_, data, static_cast<int>(n));
      char buf[16384];
      const int got = SSL_read(ssl_, buf, sizeof buf);
      if (got <= 0) return 0;
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(got));
    }
    return status_;
  }

 private:
  SSL* ssl_;
  nghttp2_session* session_ = nullptr;
  int status_ = 0;
  bool done_ = false;
};

TEST_F(TlsListener, AtTheCapStrangersMakeRoomForTheOwner) {
  start(3);
  // Strangers that read nothing of a large reply fill the listener.
  std::vector<SSL*> strangers;
  for (int i = 0; i < 3; ++i) {
    SSL* ssl = slow_reader("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(ssl, nullptr) << i;
    strangers.push_back(ssl);
  }
  // The owner's HTTP/2 connection is let in and answered; its stream with
  // the token keeps its slot while later strangers come and go.
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  SSL* owner = handshake(fd, std::string_view("\x02h2", 3));
  ASSERT_NE(owner, nullptr);
  H2OverTls h2(owner);
  const std::string bearer = "Bearer " + std::string(kMaster);
  EXPECT_EQ(h2.get("/tabs", bearer), 200);
  EXPECT_TRUE(wait_log("API/TLS: connection without a credential closed to make room: the listener is at its cap "
                       "of 3 connections"));
  for (int i = 0; i < 4; ++i) {
    SSL* ssl = slow_reader("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(ssl, nullptr) << i;
    strangers.push_back(ssl);
  }
  EXPECT_EQ(h2.get("/tabs", bearer), 200);
  for (SSL* ssl : strangers) {
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_free(owner);
}

TEST_F(TlsListener, ConnectionsBeyondTheCapHoldingCredentialsRefuseNewcomers) {
  start(1);
  const int held = connect_to(port_);
  ASSERT_GE(held, 0);
  SSL* ssl = handshake(held, std::string_view("\x02h2", 3));
  ASSERT_NE(ssl, nullptr);
  H2OverTls h2(ssl);
  EXPECT_EQ(h2.get("/tabs", "Bearer " + std::string(kMaster)), 200);
  const int extra = connect_to(port_);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(handshake(extra, std::string_view("\x02h2", 3)), nullptr);
  ::close(extra);
  EXPECT_EQ(h2.get("/tabs", "Bearer " + std::string(kMaster)), 200);
  SSL_free(ssl);
  ::close(held);
}

}  // namespace
}  // namespace quorvane::api_http
