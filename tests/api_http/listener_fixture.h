// The plain listener on a free loopback port with a fake handler, and a raw
// socket client to talk to it. Shared by the listener's test files.
#pragma once

#include "api_http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// The default master token handed out by the fixture's hook; tests send it as a bearer credential,
// and tests that need a different live value change master_ instead.
constexpr const char* kMaster = "0123456789abcdef0123456789abcdef";
constexpr const char* kRelayToken = "fedcba9876543210fedcba9876543210";

// Content-Length is the body's byte count, so "ok" gives "Content-Length: 2", which is what
// Client::read_response uses to find where the answer ends.
inline std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class Client {
 public:
  // `receive_buffer`: the socket's receive buffer size (0: the default).
  explicit Client(unsigned short port, int receive_buffer = 0) {
    // If socket fails, fd_ is -1: connect then fails, connected_ stays false and the destructor
    // skips close.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a safety net against a hung test, not a timing check
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Only a positive size touches SO_RCVBUF; a small buffer lets a large reply back up in the
    // server's writes instead of being absorbed by the kernel.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded rather than thrown, so a test can assert that a stopped or full
    // listener refuses it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; on
      // any failure the rest of the bytes are dropped silently.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `want` bytes are buffered or the peer closes.
  bool fill(std::size_t want) {
    // Bytes beyond `want` stay in buf_ for the next read; false means close, error or the 10 s
    // receive timeout, with whatever arrived still buffered.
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
    // Each round asks for one byte more than is buffered, so a head split over several reads is
    // still found.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(buf_.size() + 1)) return {};
    }
    std::size_t total = end + 4;
    std::string head = buf_.substr(0, end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searching from "\r\n" matches only a field at a line start, in the lowered copy; 18 is the
    // length of "\r\ncontent-length: ", and stoull stops at the "\r" after the digits.
    const auto cl = lower.find("\r\ncontent-length: ");
    // A 1xx head such as "100 Continue" is returned alone, and with head_only a HEAD answer's
    // announced length is not waited for.
    const bool informational = head.rfind("HTTP/1.1 1", 0) == 0;
    if (cl != std::string::npos && !head_only && !informational) {
      total += std::stoull(head.substr(cl + 18));
    }
    // Bytes past `total` stay buffered as the start of the next pipelined response.
    if (!fill(total)) return {};
    std::string out = buf_.substr(0, total);
    buf_.erase(0, total);
    return out;
  }

  // Everything until the peer closes.
  std::string read_until_close() {
    // npos as the target makes fill read until recv returns 0, fails or times out.
    fill(std::string::npos);
    return std::exchange(buf_, {});
  }

  // Whether the peer has closed, without waiting (unread bytes are kept).
  bool peer_closed() {
    char c;
    // MSG_PEEK leaves the byte in the socket and MSG_DONTWAIT returns at once, so EAGAIN counts as
    // still open.
    const auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

  // Whether the peer closed (a read returns 0 or a reset).
  bool closed() {
    char c;
    // Blocks up to the receive timeout, which counts as not closed; a byte read is kept in buf_
    // rather than lost.
    const auto n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// The sockets this process holds open (the listener's connections among
// them).
inline std::size_t open_sockets() {
  // A directory that cannot be opened gives 0; entries whose link cannot be read are skipped.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's of tmpl in place, so each test gets a directory of its own.
    char tmpl[] = "/tmp/qv_api_http_XXXXXX";
    state_ = fs::path(::mkdtemp(tmpl));
    // The sink is called from the listener's thread, hence the lock around logs_.
    set_api_log_sink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(level, std::string(line));
    });
  }
  void TearDown() override {
    // Stopping before the sink is cleared lets the closing line still reach logs_.
    stop();
    set_api_log_sink(nullptr);
    std::error_code ec;
    fs::remove_all(state_, ec);
  }

  ListenerOptions options() {
    ListenerOptions o;
    // Port 0 lets the kernel choose; start reads the real port back from api.url.
    o.bind_addr = "127.0.0.1:0";
    // Read under the lock at each call, so a change to master_ while the listener runs is seen by
    // the next request.
    o.hooks.master_token = [this] {
      std::lock_guard lock(mutex_);
      return master_;
    };
    o.state_dir = state_;
    o.shutdown_requested = &shutdown_;
    o.hooks.handler = [this](std::string_view raw, const ConnFacts& facts) {
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        raws_.emplace_back(raw);
        facts_.push_back(facts);
        // respond_ runs with mutex_ held, so it must not call raws() or logs(), which lock the
        // same mutex.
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
    const auto colon = url_.rfind(':');
    ASSERT_NE(colon, std::string::npos) << url_;
    port_ = static_cast<unsigned short>(std::stoi(url_.substr(colon + 1)));
  }
  void start() { start(options()); }

  void stop() {
    shutdown_ = true;
    // The joinable check lets both a test and TearDown call stop.
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> raws() {
    // Returns a copy so callers can iterate without holding the lock.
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
  std::string master_ = kMaster;  // the live master token the hooks hand out
  std::vector<std::string> raws_;
  std::vector<ConnFacts> facts_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
  std::function<std::string(std::string_view)> respond_;
};

}  // namespace
}  // namespace quorvane::api_http
