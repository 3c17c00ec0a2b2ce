/*
 * Tests forward_to, which takes an optional relay target, a forward request and a reply sink,
 * against real loopback sockets. OneShotUpstream opens a listening socket and a thread that reads
 * one request head, writes a canned reply and closes. Each test can then check both what the
 * forwarder sent and what RecordingSink captured: failure texts, the status given to head, body
 * chunks and whether cut was called. The cases cover a path passed on unchanged, truncated bodies
 * reported as cut, and the order in which refusals are chosen before any connection is made.
 */
#include "relay/relay_forward.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::relay {
namespace {

// Records what the forwarder reports.
struct RecordingSink : api_http::RelayReplySink {
  // Each fail call appends one text; the refusal test requires exactly one per forward and no
  // status.
  std::vector<std::string> failures;
  // Stays empty unless head was called, which tells a refusal apart from an upstream reply.
  std::optional<std::uint16_t> status;
  std::string body;
  bool cut_short = false;
  void cut() override { cut_short = true; }
  void fail(std::string text) override { failures.push_back(std::move(text)); }
  void head(std::uint16_t s, std::optional<std::string>) override { status = s; }
  bool chunk(std::string bytes) override {
    body += bytes;
    return true;
  }
};

// A loopback port with nothing listening on it.
int closed_port() {
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The socket is closed without ever listening, so a connect to this port is expected to be
  // refused.
  return ntohs(a.sin_port);
}

// A loopback upstream for one request: records the request head, sends
// `reply` and closes.
class OneShotUpstream {
 public:
  // serve is started only after fd_ is listening and url_ is set, so the thread never sees a
  // half-built object.
  explicit OneShotUpstream(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  // join blocks until serve has accepted and answered one connection, so every test that builds an
  // upstream must make the forwarder connect to it.
  ~OneShotUpstream() {
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // Valid once the forwarder has returned.
  const std::string& head() const { return head_; }

 private:
  // Reads only up to the blank line that ends the head; any request body after it is not read. The
  // reply is sent either way.
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The loop stops at the head terminator, on end of stream or on a receive error.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  std::string url_;
  std::string reply_;
  // serve fills this before sending the reply, so it is complete once the forwarder has read that
  // reply and returned.
  std::string head_;
  std::thread thread_;
};

// Dot segments are not resolved: the target goes upstream byte for byte after a fixed relay
// prefix.
TEST(RelayForward, ThePathGoesOnAsReceived) {
  OneShotUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  api_http::RelayForwardRequest req;
  req.forward_target = "/v1/../../me/credentials";
  req.content_type = "application/json";
  RecordingSink sink;
  // Second field "rt" is non-empty; the refusal test shows that an empty one yields the no-token
  // message.
  forward_to(lib::RelayTarget{up.url(), "rt", "", "", "up", ""}, req, sink);
  EXPECT_EQ(sink.status, 200);
  // Only the request line, up to the first CRLF, is compared. is_post is left false, so the method
  // is GET.
  EXPECT_EQ(up.head().substr(0, up.head().find("\r\n")), "GET /relay/anthropic/v1/../../me/credentials HTTP/1.1");
}

// Cases: Content-Length 1000 with only 10 bytes sent; a chunked body with one 5-byte chunk and no
// closing zero chunk; a complete 10-byte body. A cut still reports status 200 and adds no failure
// text.
TEST(RelayForward, ABodyCutByTheUpstreamIsReportedCut) {
  struct Case {
    std::string reply;
    bool cut;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false},
  };
  for (const Case& c : cases) {
    // Each upstream's destructor joins its thread at the end of the iteration, before the next one
    // is built.
    OneShotUpstream up(c.reply);
    api_http::RelayForwardRequest req;
    req.forward_target = "/v1/messages";
    req.is_post = true;
    RecordingSink sink;
    forward_to(lib::RelayTarget{up.url(), "rt", "", "", "up", ""}, req, sink);
    EXPECT_EQ(sink.status, 200) << c.reply;
    EXPECT_EQ(sink.cut_short, c.cut) << c.reply;
    EXPECT_TRUE(sink.failures.empty()) << c.reply;
  }
}

// Expected order: the egress-role refusal wins even over a full target; then a missing target;
// then an empty token. Only a full, non-egress target tries to connect, and against the closed
// port it fails with the upstream prefix.
TEST(RelayForward, RefusalsComeInOrderBeforeAnyRequest) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  const lib::RelayTarget tokenless{unreachable, "", "", "", "up", ""};
  const lib::RelayTarget full{unreachable, "rt", "", "", "up", ""};
  struct Case {
    bool egress;
    std::optional<lib::RelayTarget> target;
    std::string want_prefix;
  };
  const Case cases[] = {
      {true, std::nullopt, std::string(kEgressRoleMessage)},
      {true, full, std::string(kEgressRoleMessage)},
      {false, std::nullopt, std::string(kNotConfiguredMessage)},
      {false, tokenless, no_relay_token_message(unreachable)},
      {false, full, std::string(kUpstreamPrefix)},
  };
  for (const Case& c : cases) {
    api_http::RelayForwardRequest req;
    req.forward_target = "/v1/messages";
    req.content_type = "application/json";
    req.egress_role = c.egress;
    req.is_post = true;
    RecordingSink sink;
    forward_to(c.target, req, sink);
    ASSERT_EQ(sink.failures.size(), 1u) << c.want_prefix;
    EXPECT_FALSE(sink.status.has_value());
    // rfind with position 0 can only match at the start, so comparing with 0 is a starts-with
    // check.
    EXPECT_EQ(sink.failures[0].rfind(c.want_prefix, 0), 0u) << sink.failures[0];
  }
}

// The exact text, including the run of 22 spaces between the two halves of the hint.
TEST(RelayForward, NoTokenMessageKeepsItsSpacing) {
  EXPECT_EQ(no_relay_token_message("https://h:1"),
            "no relay token for https://h:1 \xE2\x80\x94 run `quorvane relay token` there, then" + std::string(22, ' ') +
                "`remote add \xE2\x80\xA6 --relay-token <it>` here");
}

}  // namespace
}  // namespace quorvane::relay
