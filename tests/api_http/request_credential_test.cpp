// The one reading of a request's credential, and what the handler is
// handed of it.
#include "api_http/request_credential.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/request.h"
#include "api_http/raw_format.h"
#include "api_http/ws_path.h"

namespace quorvane::api_http {
namespace {

// One row of the reading table: token is what read_credential should yield, with std::nullopt
// meaning no credential at all, and from_header says whether it came from an authorization line
// rather than the query.
struct ReadingCase {
  const char* name;
  const char* target;
  HeaderList headers;
  std::optional<std::string> token;
  // Defaults to false so rows with no token may leave it out.
  bool from_header = false;
};

// Outside stream paths the last readable authorization line with a Bearer scheme in any case wins
// over the query, its value trimmed of spaces and tabs; Basic lines are ignored, and the query's
// first exact "token=" piece is kept raw, even when empty. On a stream path the query is read
// first and percent-decoded, "+" becoming a space and bad escapes left as they are; then only the
// exact "Bearer" scheme counts, and without a "?" nothing is read.
const ReadingCase kReadings[] = {
    {"one header", "/tabs", {{"authorization", "Bearer abc"}}, "abc", true},
    {"two headers, the later wins", "/tabs", {{"authorization", "Bearer a"}, {"authorization", "Bearer b"}}, "b", true},
    {"two headers, other order", "/tabs", {{"authorization", "Bearer b"}, {"authorization", "Bearer a"}}, "a", true},
    {"bearer, then Basic", "/tabs", {{"authorization", "Bearer a"}, {"authorization", "Basic eHg="}}, "a", true},
    {"Basic, then bearer", "/tabs", {{"authorization", "Basic eHg="}, {"authorization", "Bearer a"}}, "a", true},
    {"Basic only, query token", "/tabs?token=q", {{"authorization", "Basic eHg="}}, "q", false},
    {"header before query", "/tabs?token=q", {{"authorization", "Bearer a"}}, "a", true},
    {"query only, first piece", "/tabs?tokens=x&token=q&token=r", {}, "q", false},
    {"query token kept raw", "/tabs?token=a%2Fb+c", {}, "a%2Fb+c", false},
    {"empty query token counts", "/tabs?token=&token=r", {}, "", false},
    {"nothing", "/tabs?xtoken=a", {}, std::nullopt},
    {"scheme in lower case", "/tabs", {{"authorization", "bearer a"}}, "a", true},
    {"scheme in upper case, token's case kept", "/tabs", {{"authorization", "BEARER AbC"}}, "AbC", true},
    {"token trimmed", "/tabs", {{"authorization", "Bearer \t a \t"}}, "a", true},
    {"empty bearer counts", "/tabs?token=q", {{"authorization", "Bearer "}}, "", true},
    {"unprintable value passed over", "/tabs",
     {{"authorization", "Bearer a"}, {"authorization", "Bearer caf\xC3\xA9"}}, "a", true},
    {"not a stream path", "/tabs/0/ws/?token=q", {{"authorization", "Bearer a"}}, "a", true},
    // A terminal stream: the query first, decoded, then the bearer header
    // in its exact case; nothing without a query part.
    {"stream: query first", "/tabs/0/ws?token=a%2Bb+c&token=z", {{"authorization", "Bearer x"}}, "a+b c", false},
    {"stream: empty query token", "/tabs/0/ws?token=", {{"authorization", "Bearer x"}}, "", false},
    {"stream: bad escapes kept", "/tabs/0/ws?token=%zz%4", {}, "%zz%4", false},
    {"stream: by id", "/tabs/by-id/t1/ws?since=3&token=t", {}, "t", false},
    {"stream: header without query token", "/tabs/0/ws?x=1", {{"authorization", "Bearer abc"}}, "abc", true},
    {"stream: the later header wins", "/tabs/0/ws?x=1",
     {{"authorization", "Bearer a"}, {"authorization", "Bearer b"}}, "b", true},
    {"stream: only the exact scheme", "/tabs/0/ws?x=1",
     {{"authorization", "Bearer a"}, {"authorization", "bearer b"}}, "a", true},
    {"stream: lower-case scheme alone", "/tabs/0/ws?x", {{"authorization", "bearer abc"}}, std::nullopt},
    {"stream: no query part", "/tabs/0/ws", {{"authorization", "Bearer abc"}}, std::nullopt},
};

TEST(ReadCredential, ByTheRequestsRule) {
  for (const ReadingCase& c : kReadings) {
    SCOPED_TRACE(c.name);
    const std::optional<PresentedToken> read = read_credential(c.target, c.headers);
    ASSERT_EQ(read.has_value(), c.token.has_value());
    if (!read) continue;
    EXPECT_EQ(read->token, *c.token);
    EXPECT_EQ(read->from_header, c.from_header);
  }
}

// Whatever headers a request carries, the handler's own reading of the head
// it is handed is the front end's.
TEST(ReadCredential, TheHandlerReadsTheSameToken) {
  // Each row's headers are rewritten by hand_on_credential, serialized and parsed back by the
  // handler's own head parser, which must then see the same token or none.
  for (const ReadingCase& c : kReadings) {
    if (parse_ws_path(request_path(c.target))) continue;  // never handed on
    SCOPED_TRACE(c.name);
    FrontRequest request{"GET", c.target, c.headers};
    request.presented = read_credential(request.target, request.headers);
    hand_on_credential(request);
    // The last argument is the body length, written out as "Content-Length: 0".
    const std::string head = serialize_raw_request(request.method, request.target, request.headers, 0);
    const std::optional<api::ParsedHead> parsed = api::parse_request_head(head);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->request.token, c.token);
  }
}

// Every authorization line collapses into one "Bearer <token>" line at the place of the first,
// here between accept and host, carrying C as the last bearer; the Basic line and the other
// bearers go.
TEST(HandOnCredential, OneAuthorizationLineInPlace) {
  FrontRequest request{"GET", "/tabs",
                       {{"accept", "*/*"},
                        {"authorization", "Basic eHg="},
                        {"authorization", "bearer  A "},
                        {"authorization", "Bearer B"},
                        {"authorization", "bearer C"},
                        {"host", "x"}}};
  request.presented = read_credential(request.target, request.headers);
  hand_on_credential(request);
  EXPECT_EQ(serialize_raw_request(request.method, request.target, request.headers, 0),
            "GET /tabs HTTP/1.1\r\naccept: */*\r\nauthorization: Bearer C\r\nhost: x\r\nContent-Length: 0\r\n\r\n");

  // A token read from the query leaves no authorization line at all.
  FrontRequest queried{"GET", "/tabs?token=q", {{"authorization", "Basic eHg="}}};
  // A token read from the query removes every authorization line, the Basic one included.
  queried.presented = read_credential(queried.target, queried.headers);
  hand_on_credential(queried);
  EXPECT_EQ(serialize_raw_request(queried.method, queried.target, queried.headers, 0),
            "GET /tabs?token=q HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace quorvane::api_http
