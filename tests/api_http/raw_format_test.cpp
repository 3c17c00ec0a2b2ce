/*
 * Checks the raw HTTP helpers against literal expected results: writing a request head,
 * normalising a request target, parsing a raw response, vetting a reply before it is sent,
 * building JSON and text replies, picking a body limit and parsing bounded unsigned numbers. Each
 * test calls a free function directly, so the tests share no state.
 */
#include "api_http/raw_format.h"

#include <gtest/gtest.h>

namespace quorvane::api_http {
namespace {

// Content-Length comes last in the head and is written even when the length argument is 0.
TEST(SerializeRawRequest, WritesHeadExactly) {
  const HeaderList headers = {{"accept", "application/json"}};
  EXPECT_EQ(serialize_raw_request("GET", "/tabs?lines=5", headers, 0),
            "GET /tabs?lines=5 HTTP/1.1\r\naccept: application/json\r\nContent-Length: 0\r\n\r\n");
}

// The caller's content-length gives way to the length argument (99 becomes 12), and values holding
// a byte above 0x7F or a control byte are dropped, yet a tab is kept and repeated names stay in
// order.
TEST(SerializeRawRequest, DropsClientLengthAndNonAsciiValuesKeepsRepeats) {
  const HeaderList headers = {{"host", "x"},
                              {"accept", "a/b"},
                              {"accept", "c/d"},
                              {"content-length", "99"},
                              {"x-name", "caf\xC3\xA9"},
                              {"x-name", "tab\there"},
                              {"x-ctl", "a\x01"}};
  EXPECT_EQ(serialize_raw_request("POST", "/tabs", headers, 12),
            "POST /tabs HTTP/1.1\r\nhost: x\r\naccept: a/b\r\naccept: c/d\r\nx-name: tab\there\r\n"
            "Content-Length: 12\r\n\r\n");
}

// Absolute form keeps only path and query, an empty path becoming "/"; "*" and CONNECT's authority
// form pass unchanged; a missing leading slash is added.
TEST(RawRequestTarget, Forms) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/a?b=1", "/a?b=1"},
      {"GET", "http://host:1/x/y?q", "/x/y?q"},
      {"GET", "http://host:1", "/"},
      {"GET", "http://host?q=1", "/?q=1"},
      {"OPTIONS", "*", "*"},
      {"CONNECT", "host:443", "host:443"},
      {"GET", "abc", "/abc"},
      {"GET", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_request_target(c.method, c.target), c.want) << c.target;
}

TEST(ParseRawResponse, StatusHeadersAndBody) {
  // The value is trimmed of spaces, the colonless line is skipped and both X-A lines stay, giving
  // four headers with Content-Length last.
  const auto r = parse_raw_response("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A:  spaced  \r\n"
                                    "noline\r\nX-A: 2\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-A", "spaced"}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"X-A", "2"}));
  EXPECT_EQ(r.body, "hello");
}

// The last length header, matched without regard to case, decides: 2 then x keeps all five bytes,
// x then 1 keeps one, and a length never pads. A status that is absent, negative, over range or
// followed by a byte above 0x7F gives 500, headers dropped in that last case; a bare LF ends no
// line, so "A: b" stays in the status line.
TEST(ParseRawResponse, EdgeCases) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
    std::size_t headers;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", 200, "hel", 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 200, "hello", 1},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nCONTENT-LENGTH: x\r\n\r\nhello", 200, "hello", 2},
      {"HTTP/1.1 200 OK\r\ncontent-length: x\r\nContent-Length: 1\r\n\r\nhello", 200, "h", 2},
      {"HTTP/1.1 +201 Created\r\n\r\n", 201, "", 0},
      {"HTTP/1.1\r\n\r\nbody", 500, "body", 0},
      {"HTTP/1.1 -1 x\r\n\r\n", 500, "", 0},
      {"HTTP/1.1 70000 x\r\n\r\n", 500, "", 0},
      {"", 500, "", 0},
      {"HTTP/1.1 200 OK\r\nA: b", 200, "", 1},
      {"HTTP/1.1 200 \xFF\r\nA: b\r\n\r\nxy", 500, "xy", 0},
      {"HTTP/1.1 200 OK\nA: b\r\n\r\n", 200, "", 0},
  };
  for (const auto& c : cases) {
    const auto r = parse_raw_response(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.body, c.body) << c.raw;
    EXPECT_EQ(r.headers.size(), c.headers) << c.raw;
  }
}

// Status 99, a name with a space, an empty name and a value holding 0x7F are refused; a tab and a
// byte above 0x7F in a value pass.
TEST(ReplyIsSendable, RefusesBadStatusNamesAndValues) {
  FrontReply ok;
  ok.status = 200;
  ok.headers = {{"X-Ok", "v\tw\x80"}};
  EXPECT_TRUE(reply_is_sendable(ok));
  FrontReply bad = ok;
  bad.status = 99;
  EXPECT_FALSE(reply_is_sendable(bad));
  bad = ok;
  bad.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(reply_is_sendable(bad));
  bad = ok;
  bad.headers = {{"X", "a\x7F"}};
  EXPECT_FALSE(reply_is_sendable(bad));
  bad = ok;
  bad.headers = {{"", "a"}};
  EXPECT_FALSE(reply_is_sendable(bad));
}

TEST(FrontReplies, JsonAndText) {
  const auto j = json_response(false);
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.body, "{}");
  ASSERT_EQ(j.headers.size(), 1u);
  EXPECT_EQ(j.headers[0].second, "application/json");
  EXPECT_EQ(json_response(true).body, "");
  const auto t = text_response(401, "nope");
  EXPECT_EQ(t.status, 401);
  EXPECT_EQ(t.headers[0], (std::pair<std::string, std::string>{"content-type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(t.body, "nope");
  // A status out of range, here 1000, is turned into 500.
  EXPECT_EQ(text_response(1000, "x").status, 500);
}

TEST(BodyLimit, DefaultLimits) {
  EXPECT_EQ(default_body_limit("POST", "/tabs/1/files"), 100u * 1024 * 1024);
  EXPECT_EQ(default_body_limit("POST", "/tabs/by-id/x/files//?a=b"), 100u * 1024 * 1024);
  EXPECT_EQ(default_body_limit("PUT", "/tabs/1/files"), 4u * 1024 * 1024);
  EXPECT_EQ(default_body_limit("POST", "/tabs/1/input"), 4u * 1024 * 1024);
}

// The second argument is a bit width: 16 admits 65535 but not 65536, and a lone plus sign is
// refused.
TEST(ParseUnsigned, Rules) {
  EXPECT_EQ(parse_unsigned("+12", 16), 12u);
  EXPECT_EQ(parse_unsigned("65535", 16), 65535u);
  EXPECT_FALSE(parse_unsigned("65536", 16));
  EXPECT_FALSE(parse_unsigned("+", 64));
  EXPECT_FALSE(parse_unsigned("", 64));
  EXPECT_FALSE(parse_unsigned(" 1", 64));
  EXPECT_EQ(parse_unsigned("18446744073709551615", 64), 18446744073709551615ull);
  EXPECT_FALSE(parse_unsigned("18446744073709551616", 64));
}

}  // namespace
}  // namespace quorvane::api_http
