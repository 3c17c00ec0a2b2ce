/*
 * Checks the relay front's credential reading and refusal texts, the dot-segment screen for
 * relayed paths, terminal-stream path recognition, the loopback peer rule and the response head
 * builder. Each test feeds literal inputs to one free function and compares the result, with no
 * state shared between tests.
 */
#include <gtest/gtest.h>

#include "api_http/listener.h"
#include "api_http/relay_ingress.h"
#include "api_http/response_head.h"
#include "api_http/ws_path.h"

namespace quorvane::api_http {
namespace {

// A present, readable x-api-key wins over authorization, even when empty; a key with bytes above
// 0x7F is passed over for the bearer. Only the exact scheme "Bearer" counts, the last such line
// wins, and a lower-case one after it is skipped.
TEST(RelayCredential, PresentedCredentialSources) {
  struct Case {
    HeaderList headers;
    std::string want;
  } cases[] = {
      {{{"x-api-key", "k1"}, {"authorization", "Bearer b1"}}, "k1"},
      {{{"x-api-key", ""}, {"authorization", "Bearer b1"}}, ""},
      {{{"x-api-key", "caf\xC3\xA9"}, {"authorization", "Bearer b1"}}, "b1"},
      {{{"authorization", "bearer b1"}}, ""},
      {{{"authorization", "Bearer "}}, ""},
      {{{"authorization", "Basic abc"}}, ""},
      {{{"authorization", "Bearer b1"}, {"authorization", "Bearer b2"}}, "b2"},
      {{{"authorization", "Basic abc"}, {"authorization", "Bearer b1"}}, "b1"},
      {{{"authorization", "Bearer b1"}, {"authorization", "bearer b2"}}, "b1"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(presented_relay_credential(c.headers), c.want);
}

// A match gives no reason. Otherwise an empty credential is reported first, then one equal to the
// master token, then any other mismatch; an empty master token is never matched.
TEST(RelayCredential, RefusalReasons) {
  EXPECT_FALSE(relay_refusal_reason("relaytok", "relaytok", "master00"));
  EXPECT_EQ(relay_refusal_reason("", "relaytok", "master00"), kRelayNoCredential);
  EXPECT_EQ(relay_refusal_reason("master00", "relaytok", "master00"), kRelayMasterPresented);
  EXPECT_EQ(relay_refusal_reason("other", "relaytok", "master00"), kRelayMismatch);
  EXPECT_EQ(relay_refusal_reason("x", "relaytok", ""), kRelayMismatch);
}

TEST(RelayCredential, Texts) {
  EXPECT_EQ(relay_refusal_text("local", kRelayNoCredential), "relay: unauthorized (local hop: no credential presented)");
  // The log line names the hop and only the length of what was presented (3 for "abc"), never its
  // characters.
  EXPECT_EQ(relay_refusal_log_line("POST", "/v1/messages", "egress", "abc", kRelayMismatch),
            "relay: 401 on POST /relay/anthropic/v1/messages (egress hop, 3 chars presented): "
            "credential did not match this instance's relay token");
  // The prefix must end in its slash; a longer segment sharing its start is not a relay path.
  EXPECT_TRUE(is_relay_path("/relay/anthropic/"));
  EXPECT_FALSE(is_relay_path("/relay/anthropic"));
  EXPECT_FALSE(is_relay_path("/relay/anthropicx"));
}

// A path is dotted when any segment is "." or ".." after escapes are decoded as many times as they
// nest, backslash is read as a separator, ";" parameters are dropped and the path is cut at "?" or
// "#". For example "/%252e%252e/x" decodes twice to "/../x", while "%zz" stays as written.
TEST(RelayPath, DotSegmentsPlainAndEscaped) {
  const std::pair<const char*, bool> cases[] = {
      {"/v1/messages", false},       {"/v1/a..b/.x/x.", false}, {"/v1/%2e%2ex", false},
      {"/v1/%2", false},             {"/v1/%zz", false},         {"/", false},
      {"/..", true},                 {"/.", true},               {"/v1/../x", true},
      {"/v1/./x", true},             {"/%2e%2e/x", true},        {"/%2E%2E/x", true},
      {"/.%2E/x", true},             {"/%2e./x", true},          {"/v1/%2e", true},
      {"/..%2f..%2fme", true},       {"/v1%2F..%2Fx", true},     {"//../x", true},
      // Forms that next hops read differently: "\\" as "/", ";" parameters
      // dropped, escapes decoded twice.
      {"/..\\..\\me/credentials", true}, {"/..%5c..%5cme/credentials", true}, {"/..%5C..%5Cme", true},
      {"/v1\\x", true},            {"/%255c", true},           {"/..;/..;/me/credentials", true},
      {"/.;x/y", true},              {"/..%3b/me", true},        {"/%252e%252e/%252e%252e/me/credentials", true},
      {"/%25252E%25252E/x", true},   {"/%2e%252e;p=1/x", true},  {"/v1/%252f..%252fx", true},
      // A next hop that decodes before it parses ends the path at "?" or "#".
      {"/v1/..%23x", true},          {"/.%3fa=1", true},         {"/v1/%2e%2e%2523", true},
      // Dots inside a segment, parameters on other segments, and escapes that
      // never decode to a dot segment still pass.
      {"/v1/a..b", false},           {"/.well-known/x", false},  {"/v1/...", false},
      {"/v1;a=1/..x", false},        {"/v1/%252e%252ex", false}, {"/v1/%25zz", false},
      {"/v1/a%23..", false},         {"/v1/x%3f/y", false},
  };
  for (const auto& [path, dotted] : cases) EXPECT_EQ(relay_path_has_dot_segment(path), dotted) << path;
}

// Nothing may follow "/ws". The index keeps a leading "+" in key and must be digits, a 20-digit
// one being refused; a by-id key may be empty.
TEST(WsPath, Recognition) {
  struct Case {
    const char* path;
    bool match;
    const char* key;
    bool index;
  } cases[] = {
      {"/tabs/0/ws", true, "0", true},     {"/tabs/+12/ws", true, "+12", true},
      {"/tabs/by-id/abc/ws", true, "abc", false}, {"/tabs/by-id//ws", true, "", false},
      {"/tabs/2/ws/", false, "", false},   {"/tabs/by-id/x/ws/y", false, "", false},
      {"/tabs/x/ws", false, "", false},    {"/tabs//ws", false, "", false},
      {"/tabs/99999999999999999999/ws", false, "", false}, {"/tabs/by-id/ws", false, "", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_ws_path(c.path);
    ASSERT_EQ(got.has_value(), c.match) << c.path;
    if (got) {
      EXPECT_EQ(got->key, c.key);
      EXPECT_EQ(got->is_index, c.index);
    }
  }
}

TEST(WsPath, RefusalCarriesRobotsHeader) {
  const auto r = ws_text_response(401, kWsInvalidToken);
  EXPECT_EQ(r.status, 401);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"x-robots-tag", "noindex, nofollow, noarchive"}));
  EXPECT_EQ(r.body, "invalid or missing token");
}

TEST(Loopback, PeerRule) {
  // A listener on [::] sees a client on 127.0.0.1 as ::ffff:127.0.0.1.
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1", "::ffff:127.9.8.7"}) {
    EXPECT_TRUE(is_loopback_peer(ip)) << ip;
  }
  for (const char* ip : {"10.0.0.1", "::2", "::ffff:10.0.0.1", "::127.0.0.1", "::ffff:128.0.0.1", "garbage"}) {
    EXPECT_FALSE(is_loopback_peer(ip)) << ip;
  }
}

// Handler Content-Length and Transfer-Encoding lines, in any case, are dropped and one length
// taken from the body is written, so "hello" gives 5 despite the handler's 3.
TEST(ResponseHead, FramingRules) {
  FrontReply r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "3"}, {"content-length", "3"},
               {"Transfer-Encoding", "chunked"}};
  r.body = "hello";
  EXPECT_EQ(build_response_head(r, {false, true, false}, "D"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\ndate: D\r\n\r\n");
  // HEAD keeps the handler's length; a closing connection says so.
  EXPECT_EQ(build_response_head(r, {true, false, false}, "D"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\ndate: D\r\nconnection: close\r\n\r\n");
  // A 204 gets no length line; with the second and third flags set the head ends with an explicit
  // keep-alive.
  FrontReply empty;
  empty.status = 204;
  empty.headers = {{"Content-Length", "0"}};
  EXPECT_EQ(build_response_head(empty, {false, true, true}, "D"),
            "HTTP/1.1 204 No Content\r\ndate: D\r\nconnection: keep-alive\r\n\r\n");
  // An unknown status gets an empty reason phrase and still a zero length.
  FrontReply odd;
  odd.status = 599;
  EXPECT_EQ(build_response_head(odd, {false, true, false}, "D"), "HTTP/1.1 599 \r\ncontent-length: 0\r\ndate: D\r\n\r\n");
  EXPECT_FALSE(status_has_body(304, false));
  EXPECT_FALSE(status_has_body(200, true));
  EXPECT_TRUE(status_has_body(200, false));
  // The HTTP date form, such as "Sun, 06 Nov 1994 08:49:37 GMT", is 29 characters.
  EXPECT_EQ(http_date_now().size(), 29u);
  EXPECT_EQ(api_url_text("127.0.0.1", 7890), "http://127.0.0.1:7890");
  // Only the length is checked for the wildcard address: 21 characters leave 9 for the host.
  EXPECT_EQ(api_url_text("0.0.0.0", 7890).size(), 21u);
}

}  // namespace
}  // namespace quorvane::api_http
