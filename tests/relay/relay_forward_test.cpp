#include "relay/relay_forward.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::relay {
namespace {

// Records what the forwarder reports.
struct RecordingSink : api_http::RelayReplySink {
  std::vector<std::string> failures;
  std::optional<std::uint16_t> status;
  std::string body;
  void fail(std::string text) override { failures.push_back(std::move(text)); }
  void head(std::uint16_t s, std::optional<std::string>) override { status = s; }
  bool chunk(std::string bytes) override {
    body += bytes;
    return true;
  }
};

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
    EXPECT_EQ(sink.failures[0].rfind(c.want_prefix, 0), 0u) << sink.failures[0];
  }
}

TEST(RelayForward, NoTokenMessageKeepsItsSpacing) {
  EXPECT_EQ(no_relay_token_message("https://h:1"),
            "no relay token for https://h:1 \xE2\x80\x94 run `quorvane relay token` there, then" + std::string(22, ' ') +
                "`remote add \xE2\x80\xA6 --relay-token <it>` here");
}

}  // namespace
}  // namespace quorvane::relay
