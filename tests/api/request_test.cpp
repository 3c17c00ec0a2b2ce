/*
 * Checks how parse_request_head turns a raw request head into an ApiRequest, and checks the
 * percent_decode and constant_time_equal helpers. Most tests run a table of cases through the
 * local parse helper and compare single fields. Each failure prints the input that caused it.
 * Rules shown here include which of several headers or query keys wins, how paths and tokens are
 * trimmed, and which numbers are refused.
 */
#include "api/request.h"

#include <gtest/gtest.h>

#include "api/text_util.h"

namespace quorvane::api {
namespace {

// Records a failed head without stopping the test, then returns a default-built ApiRequest so that
// the field checks after it can still run.
ApiRequest parse(const std::string& raw) {
  auto head = parse_request_head(raw);
  EXPECT_TRUE(head.has_value()) << raw;
  return head ? head->request : ApiRequest{};
}

TEST(RequestParse, MethodAndHead) {
  struct Case {
    std::string line;
    std::string method;
    bool is_head;
  };
  // Only the exact uppercase HEAD maps to GET with is_head set. Lowercase or mixed-case head gives
  // method GET with is_head false, and lowercase get is kept as written. Extra spaces and a
  // missing version are accepted.
  const Case cases[] = {
      {"HEAD /tabs HTTP/1.1", "GET", true}, {"head /tabs HTTP/1.1", "GET", false},
      {"HeAd /tabs HTTP/1.1", "GET", false}, {"get /tabs HTTP/1.1", "get", false},
      {"POST /tabs HTTP/1.1", "POST", false}, {"  DELETE   /tabs/1  ", "DELETE", false},
  };
  for (const Case& c : cases) {
    // The content-length line and blank line give each request line a complete head.
    const ApiRequest r = parse(c.line + "\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(r.method, c.method) << c.line;
    EXPECT_EQ(r.is_head, c.is_head) << c.line;
  }
}

TEST(RequestParse, UnreadableRequestLine) {
  EXPECT_FALSE(parse_request_head(""));
  EXPECT_FALSE(parse_request_head("GET\r\n\r\n"));
  // An empty head, a line with no target, and a raw 0xff byte in the target all give no result.
  EXPECT_FALSE(parse_request_head("GET \xff/ HTTP/1.1\r\n\r\n"));
}

TEST(RequestParse, PathNormalisation) {
  struct Case {
    std::string target;
    std::string path;
    bool slash;
  };
  // Trailing slashes are removed and flagged, so "//" becomes an empty path. The query is cut off,
  // and percent escapes in the path stay undecoded.
  const Case cases[] = {
      {"/", "/", false},           {"//", "", true},        {"///", "", true},
      {"/tabs/3/view/", "/tabs/3/view", true}, {"/robots.txt//?x=1", "/robots.txt", true},
      {"/tabs/%2D", "/tabs/%2D", false},       {"/tabs?token=a", "/tabs", false},
  };
  for (const Case& c : cases) {
    const ApiRequest r = parse("GET " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.had_trailing_slash, c.slash) << c.target;
  }
}

TEST(RequestParse, TokenChoice) {
  struct Case {
    std::string raw;
    std::optional<std::string> token;
  };
  // A bearer Authorization header wins over a query token, while a non-bearer scheme falls back to
  // the query. The value is trimmed, and an empty query token is kept as an empty string. Only the
  // key "token" counts, its first occurrence wins, and it is not percent-decoded. The last of
  // repeated Authorization headers wins.
  const Case cases[] = {
      // The header name matches in any case; the token keeps its own.
      {"GET /tabs HTTP/1.1\r\nAuthorization: Bearer ABC\r\n\r\n", "ABC"},
      {"GET /tabs HTTP/1.1\r\nAUTHORIZATION: BEARER 0AbC\r\n\r\n", "0AbC"},
      {"GET /tabs?token=ABC HTTP/1.1\r\n\r\n", "ABC"},
      {"GET /tabs?token=q HTTP/1.1\r\nauthorization: Basic eHg=\r\n\r\n", "q"},
      {"GET /tabs?token=q HTTP/1.1\r\nauthorization: bearer wrong \r\n\r\n", "wrong"},
      {"GET /tabs?token= HTTP/1.1\r\n\r\n", ""},
      {"GET /tabs HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /tabs?tokens=x&token=y&token=z HTTP/1.1\r\n\r\n", "y"},
      {"GET /tabs?token=a%2Fb HTTP/1.1\r\n\r\n", "a%2Fb"},
      {"GET /tabs HTTP/1.1\r\nauthorization: bearer a\r\nauthorization: bearer b\r\n\r\n", "b"},
      // A header name must be followed by a colon and exactly one space.
      {"GET /tabs HTTP/1.1\r\nauthorization:bearer a\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.raw).token, c.token) << c.raw;
  }
}

TEST(RequestParse, QueryKeys) {
  const ApiRequest r =
      parse("GET /x?lines=10&lines=20&since=+7&crc=DEADBEEF&name=a%2Fb+c&path=%zz%4 HTTP/1.1\r\n\r\n");
  // The first lines value wins over the second.
  EXPECT_EQ(r.lines, 10u);
  EXPECT_EQ(r.since, 7u);
  // crc is read as hex in any case. It is refused once its value exceeds 32 bits, even though
  // leading zeros beyond eight digits are accepted.
  EXPECT_EQ(r.crc, 0xdeadbeefu);
  EXPECT_EQ(r.name, "a/b c");
  EXPECT_EQ(r.path_query, "%zz%4");

  // An empty value, a minus sign and a nine-digit crc each leave their field unset rather than
  // zero.
  const ApiRequest bad = parse("GET /x?lines=&since=-1&crc=100000000 HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(bad.lines);
  EXPECT_FALSE(bad.since);
  EXPECT_FALSE(bad.crc);
  EXPECT_EQ(parse("GET /x?crc=000000000deadbeef HTTP/1.1\r\n\r\n").crc, 0xdeadbeefu);
  EXPECT_EQ(parse("GET /x?crc=+ff HTTP/1.1\r\n\r\n").crc, 0xffu);
}

TEST(RequestParse, Headers) {
  const ApiRequest r = parse(
      "POST /x HTTP/1.1\r\n"
      "accept-encoding: br\r\n"
      "accept-encoding: deflate, GZIP \r\n"
      "if-none-match: \"ABC-gz\"\r\n"
      "accept: text/html,application/xhtml+xml\r\n"
      "Content-Length: 5\r\n"
      "\r\nhello");
  // Repeated accept-encoding headers are combined, and gzip matches in any case with spaces around
  // it.
  EXPECT_TRUE(r.accepts_gzip);
  // The quotes are stripped and the tag is lowercased.
  EXPECT_EQ(r.if_none_match, "abc-gz");
  EXPECT_TRUE(r.accepts_html);
  EXPECT_EQ(r.content_length, 5u);

  const ApiRequest q = parse(
      "GET /x HTTP/1.1\r\naccept-encoding: gzip;q=0\r\naccept: text/html\r\naccept: */*\r\n\r\n");
  EXPECT_FALSE(q.accepts_gzip);
  EXPECT_FALSE(q.accepts_html);
}

TEST(RequestParse, ContentLengthValues) {
  // Any unreadable or overflowing value, including a lone plus sign, gives 0. The largest 64-bit
  // value is still accepted.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"0", 0},  {"+12", 12}, {"+", 0}, {"", 0}, {"1x", 0}, {"-1", 0},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse("POST /x HTTP/1.1\r\ncontent-length: " + text + "\r\n\r\n").content_length, value) << text;
  }
  // The last content-length header wins.
  EXPECT_EQ(parse("POST /x HTTP/1.1\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\n").content_length, 4u);
}

TEST(RequestParse, BodyOffset) {
  const std::string raw = "POST /x HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcdef";
  const auto head = parse_request_head(raw);
  ASSERT_TRUE(head);
  // body_offset points just past the blank line. The bytes beyond content-length stay in the
  // returned suffix.
  EXPECT_EQ(raw.substr(head->body_offset), "abcdef");
}

TEST(TextUtil, PercentDecode) {
  // A plus sign becomes a space, and a bad or unfinished escape stays as written. Hex digits match
  // in any case. A broken or cut-off multi-byte sequence is replaced by one fixed three-byte
  // sequence, and the next literal character is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Fb+c", "a/b c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"},
      {"%41%42", "AB"},     {"%e2%82%ac", "\xE2\x82\xAC"},   {"%ff", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"}, {"%E2%82", "\xEF\xBF\xBD"}, {"%E2%82x", "\xEF\xBF\xBDx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(TextUtil, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Strings of different length compare unequal, and two empty strings compare equal.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace quorvane::api
