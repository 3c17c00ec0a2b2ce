#include "lib/listen_address.h"

#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

// The API URL for each address a plain listener may bind: clients, tabs and
// links must reach it there.
TEST(ListenAddress, LocalApiUrlNamesWhereTheListenerAnswers) {
  // Each row pairs a host and port with the expected URL; the host is printed on failure so the
  // failing row shows.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string url;
  } cases[] = {
      // Loopback's 127.0.0.1 and all interfaces answer on 127.0.0.1.
      {"127.0.0.1", 7890, "http://127.0.0.1:7890"},
      {"0.0.0.0", 7890, "http://127.0.0.1:7890"},
      {"::", 9000, "http://127.0.0.1:9000"},
      {"0:0::0", 9000, "http://127.0.0.1:9000"},
      {"", 7890, "http://127.0.0.1:7890"},
      // One specific address answers only there.
      {"127.0.0.2", 7890, "http://127.0.0.2:7890"},
      {"192.0.2.2", 7890, "http://192.0.2.2:7890"},
      {"::1", 7890, "http://[::1]:7890"},
      {"2001:db8::5", 1, "http://[2001:db8::5]:1"},
      {"fe80::1%eth0", 7890, "http://[fe80::1%25eth0]:7890"},
      {"::ffff:127.0.0.1", 7890, "http://[::ffff:127.0.0.1]:7890"},
      // A name resolves for the client as it did for the listener.
      {"localhost", 7890, "http://localhost:7890"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_api_url(c.host, c.port), c.url) << c.host;
}

TEST(ListenAddress, SplitsAtTheLastColonAndDropsBrackets) {
  // Splitting at the last colon lets the unbracketed ::1:7890 give host ::1; brackets are dropped
  // when present. Text with no colon gives nullopt, while an empty host or an empty port still
  // counts as a split.
  const struct {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parts;
  } cases[] = {
      {"127.0.0.1:7890", {{"127.0.0.1", "7890"}}},
      {"[::1]:7890", {{"::1", "7890"}}},
      {"::1:7890", {{"::1", "7890"}}},
      {":7890", {{"", "7890"}}},
      {"host:", {{"host", ""}}},
      {"7890", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::make_pair(std::string(got->host), std::string(got->port)), *c.parts) << c.text;
    }
  }
}

TEST(ListenAddress, ListenTextBracketsIpv6AndSplitsBack) {
  for (const auto& [ip, text] : std::vector<std::pair<std::string, std::string>>{
           {"0.0.0.0", "0.0.0.0:7890"}, {"::1", "[::1]:7890"}, {"fe80::1%eth0", "[fe80::1%eth0]:7890"}}) {
    EXPECT_EQ(listen_address_text(ip, 7890), text);
    // Round trip: the host split back out of the written text equals the original IP, zone
    // included.
    EXPECT_EQ(split_host_port(text)->host, ip);
    EXPECT_TRUE(reads_as_listen_address(text)) << text;
  }
}

TEST(ListenAddress, OnlyWhatAListenerWritesReadsAsItsAddress) {
  // Ports 1 and 65535 pass, as do the bracketed IPv6 forms, IPv4-mapped and zoned ones included.
  for (const char* text : {"127.0.0.1:7890", "0.0.0.0:1", "[::]:65535", "[::ffff:10.0.0.1]:80", "[fe80::1%eth0]:7890"}) {
    EXPECT_TRUE(reads_as_listen_address(text)) << text;
  }
  // Rejected: names, bracketed IPv4, unbracketed IPv6, an empty port, port 0, a leading zero or
  // sign, a port above 65535, and stray characters before or after the port.
  for (const char* text : {"", "garbage", "garbage:7890", "localhost:7890", "[garbage]:7890", "::1:7890", ":::7890",
                           "[127.0.0.1]:7890", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:07890", "127.0.0.1:+7890",
                           "127.0.0.1:65536", "127.0.0.1:7890x", "127.0.0.1 :7890", "[::1]x:7890"}) {
    EXPECT_FALSE(reads_as_listen_address(text)) << text;
  }
}

}  // namespace
}  // namespace quorvane::lib
