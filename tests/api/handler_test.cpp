/*
 * Tests the API request handler end to end against FakeContext, driving it with raw HTTP text and
 * reading the answer back with parse_response. The tests fix the order of checks (static files,
 * body limits, body read, token, read-only mode, loopback rules, dispatch) and the exact refusal
 * bodies and headers. Alongside handle_api_request, check_request_head and start_streamed_request
 * judge a request from its head alone; the tests require the same bytes and wake counts as the
 * full handler once the body is present. Routes are filled into the context's table per test, and
 * any route left out answers 501 when reached.
 */
#include "api/handler.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_context.h"

namespace quorvane::api {
namespace {

using testing::FakeContext;
using testing::kMaster;
using testing::kPeer;
using testing::parse_response;

// Every answer, refusals included, must carry this X-Robots-Tag value.
constexpr const char* kRobots = "noindex, nofollow, noarchive";

// A raw request as the front end writes it.
std::string raw_request(const std::string& method, const std::string& target, const std::string& headers = "",
                        const std::string& body = "") {
  // Content-Length is always added, even for an empty body; each extra header must end in CRLF.
  return method + " " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The header name is lower case, so the handler must match header names without regard to case.
std::string bearer(const std::string& token) { return "authorization: Bearer " + token + "\r\n"; }

void add_tab(FakeContext& ctx) {
  // Two tabs, so a share token can be tried against a tab it does not belong to.
  ctx.tabs.push_back({"t1", ShareTokens{std::string("rwtok000"), std::string("rotok000")}});
  ctx.tabs.push_back({"t2", ShareTokens{std::string("rwtok222"), std::string("rotok222")}});
}

// Registers a handler that answers 200 with the route's name.
void register_echo(FakeContext& ctx, RouteId id) {
  // id is captured by value, so each entry names its own route in its 200 body.
  ctx.table.set(id, [id](ResponseWriter& w, RouteCall&) {
    write_json_response(w, 200, "\"" + std::string(route_name(id)) + "\"");
  });
}

struct Case {
  const char* name;
  std::string raw;
  bool loopback;
  bool read_only;
  int status;
  // wakes is the expected count of wake_main_loop calls, which is 1 only when the request reached
  // dispatch.
  std::string body;  // empty: not checked
  int wakes;
};

TEST(Handler, Table) {
  // big is one byte over 4 MiB (4194304 bytes); limit is exactly 4 MiB.
  const std::string big(4194305, 'x');
  const std::string limit(4194304, 'x');
  // Sizes are refused (413) before any token is looked at, but an upload to files may go up to 100
  // MiB. A missing token is still 401 in read-only mode, so tokens come before the read-only 403.
  // When a bearer and a query token are both sent, only the bearer counts. "t%31" stays undecoded
  // as an id, so no tab matches and its share token fails.
  const Case cases[] = {
      {"no token", raw_request("GET", "/tabs"), true, false, 401, R"({"error":"invalid or missing token"})", 0},
      {"wrong token", raw_request("GET", "/tabs", bearer("nope")), true, false, 401,
       R"({"error":"invalid or missing token"})", 0},
      {"empty query token", raw_request("GET", "/tabs?token="), true, false, 401, "", 0},
      {"bearer wins over a right query token", raw_request("GET", "/tabs?token=" + std::string(kMaster), bearer("x")),
       true, false, 401, "", 0},
      {"body over 4 MiB", raw_request("POST", "/tabs", "", big), true, false, 413,
       R"({"error":"request body exceeds 4 MiB limit"})", 0},
      {"declared length over 4 MiB", "POST /tabs HTTP/1.1\r\ncontent-length: 4194305\r\n\r\n", true, false, 413,
       R"({"error":"request body exceeds 4 MiB limit"})", 0},
      {"upload over 100 MiB", "POST /tabs/0/files/ HTTP/1.1\r\ncontent-length: 104857601\r\n\r\n", true, false,
       413, R"({"error":"request body exceeds 100 MiB limit"})", 0},
      {"GET files keeps 4 MiB", "GET /tabs/0/files HTTP/1.1\r\ncontent-length: 4194305\r\n\r\n", true, false,
       413, R"({"error":"request body exceeds 4 MiB limit"})", 0},
      {"body of exactly the limit", raw_request("POST", "/nowhere", bearer(kMaster), limit), true, false, 404, "",
       1},
      {"upload over 4 MiB accepted", raw_request("POST", "/tabs/by-id/t1/files", bearer(kMaster), big), true,
       false, 501, R"({"error":"not implemented"})", 1},
      {"short body", "POST /tabs HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", true, false, 400,
       R"({"error":"could not read body"})", 0},
      {"not found", raw_request("GET", "/nowhere", bearer(kMaster)), true, false, 404, R"({"error":"not found"})",
       1},
      {"empty path", raw_request("GET", "//", bearer(kMaster)), true, false, 404, "", 1},
      {"tab path without route", raw_request("GET", "/tabs/5", bearer(kMaster)), true, false, 405,
       R"({"error":"method not allowed"})", 1},
      {"delete output", raw_request("DELETE", "/tabs/0/output", bearer(kMaster)), true, false, 405, "", 1},
      {"put claims", raw_request("PUT", "/claims", bearer(kMaster)), true, false, 404, "", 1},
      {"options root", raw_request("OPTIONS", "/", bearer(kMaster)), true, false, 405, "", 1},
      {"lower-case get", raw_request("get", "/tabs", bearer(kMaster)), true, false, 405, "", 1},
      {"activate", raw_request("POST", "/tabs/1/activate", bearer(kMaster)), true, false, 405, "", 1},
      {"stream over GET", raw_request("GET", "/tabs/0/stream", bearer(kMaster)), true, false, 405, "", 1},
      {"read-only POST", raw_request("POST", "/nowhere", bearer(kMaster)), true, true, 403,
       R"({"error":"quorvane is running in --read-only mode"})", 1},
      {"read-only DELETE", raw_request("DELETE", "/tabs/0", bearer(kMaster)), true, true, 403, "", 1},
      {"read-only PATCH", raw_request("PATCH", "/x", bearer(kMaster)), true, true, 403, "", 1},
      {"read-only GET", raw_request("GET", "/nowhere", bearer(kMaster)), true, true, 404, "", 1},
      {"read-only unauthenticated", raw_request("POST", "/nowhere"), true, true, 401, "", 0},
      {"logs off loopback", raw_request("GET", "/logs", bearer(kMaster)), false, false, 403,
       R"({"error":"logs are readable from 127.0.0.1 only"})", 1},
      {"peer token on tab list", raw_request("GET", "/tabs", bearer(kPeer)), false, false, 200, "", 1},
      {"peer token on close by index", raw_request("DELETE", "/tabs/1", bearer(kPeer)), false, false, 200, "", 1},
      {"peer token on close by id", raw_request("DELETE", "/tabs/by-id/t1", bearer(kPeer)), false, false, 401, "",
       0},
      {"peer token on activate", raw_request("POST", "/tabs/1/activate", bearer(kPeer)), false, false, 405, "", 1},
      {"peer token on logs", raw_request("GET", "/logs", bearer(kPeer)), true, false, 401, "", 0},
      {"share rw input", raw_request("POST", "/tabs/by-id/t1/input?token=rwtok000"), false, false, 200, "", 1},
      {"share ro input", raw_request("POST", "/tabs/by-id/t1/input?token=rotok000"), false, false, 403,
       R"({"error":"share token is read-only"})", 0},
      {"share ro inbox GET", raw_request("GET", "/tabs/by-id/t1/inbox?token=rotok000"), false, false, 403, "", 0},
      {"share ro files GET", raw_request("GET", "/tabs/by-id/t1/files?token=rotok000"), false, false, 200, "", 1},
      {"share ro files POST", raw_request("POST", "/tabs/by-id/t1/files?token=rotok000"), false, false, 403, "",
       0},
      {"share ro view", raw_request("GET", "/tabs/by-id/t1/view/?token=rotok000"), false, false, 200, "", 1},
      {"share token of another tab", raw_request("GET", "/tabs/by-id/t1/view?token=rotok222"), false, false, 401,
       "", 0},
      {"share token on outbox file", raw_request("GET", "/tabs/by-id/t1/outbox/a?token=rwtok000"), false, false,
       401, "", 0},
      {"share token on unknown tab", raw_request("GET", "/tabs/by-id/zz/view?token=rwtok000"), false, false, 401,
       "", 0},
      {"share token without surface", raw_request("DELETE", "/tabs/by-id/t1?token=rwtok000"), false, false, 401,
       "", 0},
      {"share token by index", raw_request("GET", "/tabs/0/view?token=rwtok000"), false, false, 401, "", 0},
      {"percent-encoded id", raw_request("GET", "/tabs/by-id/t%31/view?token=rwtok000"), false, false, 401, "", 0},
      {"share via bearer", raw_request("GET", "/tabs/by-id/t1/output", bearer("rwtok000")), false, false, 200, "",
       1},
      // Tokens are compared as sent: the header's case is not the token's.
      {"share via bearer in another case", raw_request("GET", "/tabs/by-id/t1/output", bearer("RWTOK000")), false,
       false, 401, "", 0},
  };
  for (const Case& c : cases) {
    FakeContext ctx;
    add_tab(ctx);
    ctx.ro = c.read_only;
    // Only these routes get handlers; anything else that reaches dispatch answers 501.
    for (RouteId id : {RouteId::GetTabs, RouteId::DeleteTab, RouteId::PostInput, RouteId::GetBoxListing,
                       RouteId::GetFiles, RouteId::GetView, RouteId::GetOutput}) {
      register_echo(ctx, id);
    }
    const std::string out = handle_api_request(c.raw, PeerInfo{c.loopback}, ctx);
    const auto r = parse_response(out);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(ctx.wakes, c.wakes) << c.name;
    // Refusals as well as routed answers carry the robots header and an exact Content-Length.
    EXPECT_EQ(r.header("X-Robots-Tag"), kRobots) << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
  }
}

// check_request_head sees only the head. It must never wake the main loop or run a route. An empty
// refusal means the body may be read; otherwise the refusal is the finished answer.
TEST(Handler, HeadCheckMatchesTheFullAnswer) {
  const std::string files = "/tabs/by-id/t1/files";
  // Declares more than the general 4 MiB limit but less than the 100 MiB upload limit, so only the
  // token decides.
  const std::string n = "5242880";  // 5 MiB declared
  const std::string small = "3";
  struct HeadCase {
    const char* name;
    std::string head;
    int status;  // 0: may go on to its body
    CredentialHeld credential;
  } cases[] = {
      {"no token", "POST " + files + " HTTP/1.1\r\ncontent-length: " + n + "\r\n\r\n", 401, CredentialHeld::None},
      {"no token, small body", "POST /tabs/0/input HTTP/1.1\r\ncontent-length: " + small + "\r\n\r\n", 401,
       CredentialHeld::None},
      {"wrong token", "POST " + files + " HTTP/1.1\r\n" + bearer("nope") + "content-length: " + n + "\r\n\r\n", 401,
       CredentialHeld::None},
      {"read-only share token", "POST " + files + "?token=rotok000 HTTP/1.1\r\ncontent-length: " + n + "\r\n\r\n",
       403, CredentialHeld::None},
      {"share token of another tab",
       "POST " + files + "?token=rwtok222 HTTP/1.1\r\ncontent-length: " + n + "\r\n\r\n", 401,
       CredentialHeld::None},
      {"declared over the limit", "POST " + files + " HTTP/1.1\r\n" + bearer(kMaster) +
                                      "content-length: 104857601\r\n\r\n",
       413, CredentialHeld::None},
      {"declared over the limit, no token", "POST /tabs/0/input HTTP/1.1\r\ncontent-length: 4194305\r\n\r\n", 413,
       CredentialHeld::None},
      {"master token", "POST " + files + " HTTP/1.1\r\n" + bearer(kMaster) + "content-length: " + n + "\r\n\r\n", 0,
       CredentialHeld::Master},
      {"rw share token", "POST " + files + "?token=rwtok000 HTTP/1.1\r\ncontent-length: " + n + "\r\n\r\n", 0,
       CredentialHeld::Limited},
      {"static file, wrong token", "GET /robots.txt HTTP/1.1\r\n" + bearer("nope") + "content-length: " + small +
                                       "\r\n\r\n",
       0, CredentialHeld::None},
      {"unparsable head", "P\r\n\r\n", 0, CredentialHeld::None},
  };
  // Static paths skip token checks, so a wrong token there is no early refusal; an unparsable head
  // is also passed through.
  for (const auto& c : cases) {
    FakeContext ctx;
    add_tab(ctx);
    bool ran = false;
    // ran proves no route handler was called during the head check.
    ctx.table.set(RouteId::PostFiles, [&ran](ResponseWriter& w, RouteCall&) {
      ran = true;
      write_json_response(w, 200, "{}");
    });
    ctx.table.set_static([](ResponseWriter& w, const ApiRequest& req) {
      if (req.path != "/robots.txt") return false;
      write_json_response(w, 200, "{}");
      return true;
    });
    const HeadCheck early = check_request_head(c.head, PeerInfo{true}, ctx);
    EXPECT_EQ(ctx.wakes, 0) << c.name;
    EXPECT_FALSE(ran) << c.name;
    EXPECT_EQ(early.credential, c.credential) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(early.refusal, "") << c.name;
      continue;
    }
    // The same answer the full handler gives once the body is there.
    EXPECT_EQ(parse_response(early.refusal).status, c.status) << c.name;
    FakeContext full_ctx;
    add_tab(full_ctx);
    // 16 is the length of "content-length: "; stoull stops at the CR after the digits.
    const std::uint64_t declared = std::stoull(c.head.substr(c.head.find("content-length: ") + 16));
    // A 413 is decided on the declared length alone, so the head is enough; otherwise exactly the
    // declared number of bytes is appended so the body read succeeds.
    const std::string whole = c.status == 413 ? c.head : c.head + std::string(declared, 'b');
    // The early refusal must be byte-identical to the full handler's answer.
    EXPECT_EQ(early.refusal, handle_api_request(whole, PeerInfo{true}, full_ctx)) << c.name;
  }
}

TEST(Handler, AnswersTellTheCredentialTheyWereAcceptedWith) {
  FakeContext ctx;
  add_tab(ctx);
  register_echo(ctx, RouteId::GetTabs);
  ctx.table.set(RouteId::GetOutput, [](ResponseWriter& w, RouteCall&) { write_json_response(w, 200, "{}"); });
  ctx.table.set_static([](ResponseWriter& w, const ApiRequest& req) {
    if (req.path != "/robots.txt") return false;
    write_json_response(w, 200, "{}");
    return true;
  });
  const struct {
    const char* name;
    std::string raw;
    CredentialHeld credential;
  } cases[] = {
      {"master token", raw_request("GET", "/tabs", bearer(kMaster)), CredentialHeld::Master},
      {"share token", raw_request("GET", "/tabs/by-id/t1/output?token=rotok000"), CredentialHeld::Limited},
      {"no token", raw_request("GET", "/tabs"), CredentialHeld::None},
      {"static file with a wrong token", raw_request("GET", "/robots.txt", bearer("nope")), CredentialHeld::None},
  };
  for (const auto& c : cases) {
    // A static file answered despite a wrong token reports None, since no token was accepted.
    EXPECT_EQ(answer_api_request(c.raw, PeerInfo{true}, ctx).credential, c.credential) << c.name;
  }
}

// A streamed upload route whose writer counts the bytes; the same route's
// whole-body form gives the same answers.
class CountingWriter final : public RouteBodyWriter {
 public:
  explicit CountingWriter(std::string& seen) : seen_(seen) {}
  bool write(std::string_view piece) override {
    seen_.append(piece);
    return true;
  }
  void finish(ResponseWriter& w) override { write_json_response(w, 201, std::to_string(seen_.size())); }

 private:
  std::string& seen_;
};

void register_upload(FakeContext& ctx, std::string& seen) {
  // "refused" writes its own 404 and returns no writer; "silent" returns none without writing,
  // which the handler turns into a 500.
  auto begin = [&seen](ResponseWriter& w, RouteCall& c) -> std::unique_ptr<RouteBodyWriter> {
    if (c.req.name == std::optional<std::string>("refused")) {
      write_json_error(w, 404, "tab not found");
      return nullptr;
    }
    if (c.req.name == std::optional<std::string>("silent")) return nullptr;
    return std::make_unique<CountingWriter>(seen);
  };
  ctx.table.set_streamed(RouteId::PostFiles, begin);
  // The whole-body form reuses begin and feeds the body in one write, so both paths answer the
  // same way.
  ctx.table.set(RouteId::PostFiles, [begin](ResponseWriter& w, RouteCall& c) {
    if (auto writer = begin(w, c)) {
      writer->write(c.req.body);
      writer->finish(w);
    }
  });
}

TEST(Handler, StreamedRequestsAnswerLikeTheFullHandler) {
  const std::string files = "/tabs/by-id/t1/files";
  struct StreamCase {
    const char* name;
    std::string head;
    bool read_only;
    // Refusals come as text in start.refusal, accepted uploads as start.request; status 0 marks
    // heads that are not eligible for streaming.
    int status;  // 0: not streamed
  } cases[] = {
      {"no token", "POST " + files + " HTTP/1.1\r\ncontent-length: 3\r\n\r\n", false, 401},
      {"read-only share token", "POST " + files + "?token=rotok000 HTTP/1.1\r\ncontent-length: 3\r\n\r\n", false,
       403},
      {"declared over the limit",
       "POST " + files + " HTTP/1.1\r\n" + bearer(kMaster) + "content-length: 104857601\r\n\r\n", false, 413},
      {"read-only mode", "POST " + files + " HTTP/1.1\r\n" + bearer(kMaster) + "content-length: 3\r\n\r\n", true,
       403},
      {"route refusal",
       "POST " + files + "?name=refused HTTP/1.1\r\n" + bearer(kMaster) + "content-length: 3\r\n\r\n", false, 404},
      {"route writes nothing",
       "POST " + files + "?name=silent HTTP/1.1\r\n" + bearer(kMaster) + "content-length: 3\r\n\r\n", false, 500},
      {"accepted", "POST " + files + "?token=rwtok000 HTTP/1.1\r\ncontent-length: 3\r\n\r\n", false, 201},
      {"other route", "POST /tabs HTTP/1.1\r\n" + bearer(kMaster) + "content-length: 3\r\n\r\n", false, 0},
      {"unparsable head", "P\r\n\r\n", false, 0},
  };
  for (const auto& c : cases) {
    FakeContext ctx;
    ctx.ro = c.read_only;
    add_tab(ctx);
    std::string seen;
    register_upload(ctx, seen);
    StreamedStart start = start_streamed_request(c.head, PeerInfo{true}, ctx);
    if (c.status == 0) {
      EXPECT_FALSE(start.request) << c.name;
      EXPECT_EQ(start.refusal, "") << c.name;
      EXPECT_EQ(ctx.wakes, 0) << c.name;
      continue;
    }
    std::string answer = start.refusal;
    if (start.request) {
      // The body arrives in two pieces, "a" and "bc"; finish hands back the raw response.
      EXPECT_TRUE(start.request->write("a"));
      EXPECT_TRUE(start.request->write("bc"));
      answer = start.request->finish().raw;
      EXPECT_EQ(seen, "abc");
    } else {
      EXPECT_EQ(seen, "") << c.name;
    }
    EXPECT_EQ(parse_response(answer).status, c.status) << c.name;
    // The whole-body handler gives the same answer and the same wakes.
    FakeContext full_ctx;
    full_ctx.ro = c.read_only;
    add_tab(full_ctx);
    std::string full_seen;
    register_upload(full_ctx, full_seen);
    // "abc" matches the declared length of 3; for a 413 the head alone already fixes the answer.
    const std::string whole = c.status == 413 ? c.head : c.head + "abc";
    EXPECT_EQ(answer, handle_api_request(whole, PeerInfo{true}, full_ctx)) << c.name;
    // Streaming must wake the main loop exactly as often as the whole-body path.
    EXPECT_EQ(ctx.wakes, full_ctx.wakes) << c.name;
  }
  // Only a POST to the files path streams; a query string or trailing slash does not prevent it.
  EXPECT_TRUE(may_stream_body("POST", "/tabs/0/files/?name=a"));
  EXPECT_FALSE(may_stream_body("GET", "/tabs/0/files"));
  EXPECT_FALSE(may_stream_body("POST", "/tabs/0/input"));
}

// The reads whose answer is made in a tab's folder, and may wait for it.
TEST(Handler, ReadsAnsweredInATabsFolder) {
  const struct {
    const char* method;
    const char* target;
    bool waits;
  } cases[] = {
      {"GET", "/tabs/0/files?path=outbox/a", true},
      {"HEAD", "/tabs/by-id/x/files/", true},
      {"head", "/tabs/0/outbox/a.bin", true},
      {"GET", "/tabs/0/outbox", true},
      {"GET", "/tabs/by-id/x/inbox?token=t", true},
      {"GET", "/tabs", false},
      {"GET", "/tabs/0/output", false},
      {"GET", "/tabs/0/view", false},
      {"POST", "/tabs/0/files?name=a", false},
      {"get", "/tabs/0/files", false},
  };
  for (const auto& c : cases) {
    // GET or HEAD on files, outbox or inbox counts; a lower-case "head" still counts, a lower-case
    // "get" does not.
    EXPECT_EQ(answer_reads_tab_folder(c.method, c.target), c.waits) << c.method << " " << c.target;
  }
}

// Token refusals are JSON unless Accept lists text/html, in which case an HTML page with the
// status in the title and the message in a paragraph is sent.
TEST(Handler, UnauthorizedAnswerForms) {
  FakeContext ctx;
  auto r = parse_response(handle_api_request(raw_request("GET", "/tabs"), PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Robots-Tag"), kRobots);
  EXPECT_EQ(r.body, R"({"error":"invalid or missing token"})");

  r = parse_response(handle_api_request(
      raw_request("GET", "/tabs", "accept: text/html,application/xhtml+xml;q=0.9\r\n"), PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("X-Robots-Tag"), kRobots);
  EXPECT_NE(r.body.find("<title>401 Unauthorized \xE2\x80\x94 quorvane</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<p>invalid or missing token</p>"), std::string::npos);

  add_tab(ctx);
  // A read-only share token on inbox gets the HTML form of the 403, and nothing wakes.
  r = parse_response(handle_api_request(raw_request("GET", "/tabs/by-id/t1/inbox?token=rotok000", "accept: text/html\r\n"),
                                        PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("<title>403 Forbidden \xE2\x80\x94 quorvane</title>"), std::string::npos);
  EXPECT_EQ(ctx.wakes, 0);

  // Other refusals stay JSON for browsers too.
  ctx.ro = true;
  r = parse_response(handle_api_request(raw_request("POST", "/x", bearer(kMaster) + "accept: text/html\r\n"),
                                        PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

// An unauthorized request logs its path with the trailing slash trimmed; an accepted lower-case
// "head" is logged as GET with its path, also trimmed.
TEST(Handler, DebugLines) {
  FakeContext ctx;
  (void)handle_api_request(raw_request("GET", "/tabs/"), PeerInfo{true}, ctx);
  (void)handle_api_request(raw_request("head", "/nowhere/", bearer(kMaster)), PeerInfo{true}, ctx);
  ASSERT_EQ(ctx.debug_lines.size(), 2u);
  EXPECT_EQ(ctx.debug_lines[0], "quorvane::api API: 401 unauthorized request to /tabs");
  EXPECT_EQ(ctx.debug_lines[1], "quorvane::api API: GET /nowhere");
}

// The master token is fetched from the context on every request, so changing it takes effect at
// once; an empty master with an empty query token is still refused.
TEST(Handler, MasterTokenReadLive) {
  FakeContext ctx;
  register_echo(ctx, RouteId::GetTabs);
  const std::string req = raw_request("GET", "/tabs", bearer(kMaster));
  EXPECT_EQ(parse_response(handle_api_request(req, PeerInfo{true}, ctx)).status, 200);
  ctx.master = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(parse_response(handle_api_request(req, PeerInfo{true}, ctx)).status, 401);
  ctx.master.clear();
  EXPECT_EQ(parse_response(handle_api_request(raw_request("GET", "/tabs?token="), PeerInfo{true}, ctx)).status,
            401);
}

// The header name and the Bearer scheme match in any case, but the token is compared byte for
// byte.
TEST(Handler, UpperCaseMasterTokenByBearer) {
  FakeContext ctx;
  register_echo(ctx, RouteId::GetTabs);
  ctx.master = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(parse_response(handle_api_request(raw_request("GET", "/tabs", bearer(ctx.master)), PeerInfo{true}, ctx))
                .status,
            200);
  EXPECT_EQ(parse_response(handle_api_request(raw_request("GET", "/tabs", "AUTHORIZATION: BEARER " + ctx.master +
                                                                                "\r\n"),
                                              PeerInfo{true}, ctx))
                .status,
            200);
  // The comparison stays byte for byte: the lower-case spelling is another token.
  EXPECT_EQ(parse_response(handle_api_request(raw_request("GET", "/tabs", bearer(kMaster)), PeerInfo{true}, ctx))
                .status,
            401);
}

// "/" routes to the tab list, so HEAD "/" and GET "/tabs" reach the same handler.
TEST(Handler, HeadLikeGetWithoutBody) {
  FakeContext ctx;
  ctx.table.set(RouteId::GetTabs, [](ResponseWriter& w, RouteCall& call) {
    write_cached_response(w, "application/json", "{\"tabs\":[]}", call.req.accepts_gzip, call.req.if_none_match, "");
  });
  const std::string get = handle_api_request(raw_request("GET", "/tabs", bearer(kMaster)), PeerInfo{true}, ctx);
  const std::string head = handle_api_request(raw_request("HEAD", "/", bearer(kMaster)), PeerInfo{true}, ctx);
  const auto g = parse_response(get);
  const auto h = parse_response(head);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "{\"tabs\":[]}");
  EXPECT_EQ(h.status, 200);
  // HEAD keeps every header, Content-Length included, and drops only the body bytes.
  EXPECT_EQ(h.headers, g.headers);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(head, get.substr(0, get.size() - g.body.size()));
  // Any other spelling of the word is a plain GET, body included: only the
  // HTTP layer's own upper-case HEAD leaves the body off the wire.
  for (const char* method : {"head", "HeAd"}) {
    EXPECT_EQ(handle_api_request(raw_request(method, "/", bearer(kMaster)), PeerInfo{true}, ctx), get) << method;
  }
  // Four requests (GET, HEAD, "head", "HeAd"), each waking the loop once.
  EXPECT_EQ(ctx.wakes, 4);
}

TEST(Handler, LogsInline) {
  FakeContext ctx;
  // 600 ring lines with timestamps 0 to 599.
  for (int i = 0; i < 600; ++i) {
    ctx.ring.push_back(LogLine{static_cast<std::uint64_t>(i), "INFO", "quorvane::api", "m" + std::to_string(i)});
  }
  auto count = [](const std::string& body) {
    std::size_t n = 0;
    for (std::size_t p = body.find("\"ts_ms\""); p != std::string::npos; p = body.find("\"ts_ms\"", p + 1)) ++n;
    return n;
  };
  // lines is capped at 500, defaults to 200, and 0 gives an empty array; keys are sorted and the
  // newest line comes last.
  auto r = parse_response(handle_api_request(raw_request("GET", "/logs?lines=9999", bearer(kMaster)), PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(count(r.body), 500u);
  EXPECT_NE(r.body.find("\"msg\":\"m599\",\"target\":\"quorvane::api\",\"ts_ms\":599}]}"), std::string::npos);
  r = parse_response(handle_api_request(raw_request("GET", "/logs", bearer(kMaster)), PeerInfo{true}, ctx));
  EXPECT_EQ(count(r.body), 200u);
  r = parse_response(handle_api_request(raw_request("GET", "/logs?lines=0", bearer(kMaster)), PeerInfo{true}, ctx));
  EXPECT_EQ(r.body, "{\"lines\":[]}");

  ctx.ring = {LogLine{42, "WARN", "t", "say \"hi\"\n"}};
  r = parse_response(handle_api_request(raw_request("GET", "/logs?lines=5", bearer(kMaster)), PeerInfo{true}, ctx));
  // Quotes and the newline inside the message are escaped in the JSON.
  EXPECT_EQ(r.body, R"({"lines":[{"level":"WARN","msg":"say \"hi\"\n","target":"t","ts_ms":42}]})");
}

// The context's claims JSON is placed as-is under "claims", followed by now_ms, which is the time
// handed to live_claims_json; a nonzero value shows a real clock was used.
TEST(Handler, ClaimsInline) {
  FakeContext ctx;
  ctx.claims = R"([{"key":"k","holder":"h","granted_ms":1,"expires_ms":2,"fence":3}])";
  const auto r =
      parse_response(handle_api_request(raw_request("GET", "/claims", bearer(kMaster)), PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"claims":[{"key":"k","holder":"h","granted_ms":1,"expires_ms":2,"fence":3}],"now_ms":)") +
                        std::to_string(ctx.claims_now) + "}");
  EXPECT_GT(ctx.claims_now, 0u);
}

// The route sees the body, the bearer token in req.token, the percent-decoded name query
// ("a%20b.txt" gives "a b.txt") and whether the peer is loopback.
TEST(Handler, RouteGetsRequestFacts) {
  FakeContext ctx;
  std::string seen_body;
  std::optional<std::string> seen_token;
  std::optional<std::string> seen_name;
  bool seen_loopback = true;
  ctx.table.set(RouteId::PostFiles, [&](ResponseWriter& w, RouteCall& call) {
    seen_body = std::move(call.req.body);
    seen_token = call.req.token;
    seen_name = call.req.name;
    seen_loopback = call.peer_is_loopback;
    write_json_response(w, 201, "{}");
  });
  const auto r = parse_response(handle_api_request(
      raw_request("POST", "/tabs/0/files?name=a%20b.txt", bearer(kMaster), "payload"), PeerInfo{false}, ctx));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(seen_body, "payload");
  EXPECT_EQ(seen_token, std::string(kMaster));
  EXPECT_EQ(seen_name, "a b.txt");
  EXPECT_FALSE(seen_loopback);
}

// The body is cut at Content-Length; the extra bytes are dropped.
TEST(Handler, BodyBeyondContentLengthIgnored) {
  FakeContext ctx;
  std::string seen;
  ctx.table.set(RouteId::PostTabs, [&](ResponseWriter& w, RouteCall& call) {
    seen = call.req.body;
    write_json_response(w, 200, "{}");
  });
  (void)handle_api_request("POST /tabs HTTP/1.1\r\n" + bearer(kMaster) + "content-length: 2\r\n\r\nabcdef",
                           PeerInfo{true}, ctx);
  EXPECT_EQ(seen, "ab");
}

// A handler that writes nothing, throws after a partial write, or writes two responses gets a 500
// JSON answer in place of whatever it wrote.
TEST(Handler, ResponseThatCannotBeBuiltAnswers500) {
  struct Case {
    const char* name;
    RouteHandler handler;
  };
  const Case cases[] = {
      {"writes nothing", [](ResponseWriter&, RouteCall&) {}},
      {"throws", [](ResponseWriter& w, RouteCall&) {
         w.append("HTTP/1.1 200 OK\r\n");
         throw std::runtime_error("boom");
       }},
      {"writes twice", [](ResponseWriter& w, RouteCall&) {
         write_json_response(w, 200, "{}");
         write_json_response(w, 200, "{}");
       }},
  };
  for (const Case& c : cases) {
    FakeContext ctx;
    ctx.table.set(RouteId::GetFleet, c.handler);
    const std::string out = handle_api_request(raw_request("GET", "/fleet", bearer(kMaster)), PeerInfo{true}, ctx);
    const auto r = parse_response(out);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, R"({"error":"internal server error"})") << c.name;
    EXPECT_EQ(r.header("X-Robots-Tag"), kRobots) << c.name;
  }
}

// A route that matches but has no handler answers 501 with its standard status line.
TEST(Handler, UnbuiltRoutesAnswer501) {
  FakeContext ctx;
  const auto r =
      parse_response(handle_api_request(raw_request("GET", "/tabs", bearer(kMaster)), PeerInfo{true}, ctx));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.status_line, "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(r.body, R"({"error":"not implemented"})");
}

// The static hook runs before token checks: a wrong token is fine, the trailing slash is trimmed,
// and nothing wakes. A POST the hook declines falls through to 404, the body limit still applies,
// and other paths still need a token.
TEST(Handler, StaticFilesBeforeTokens) {
  FakeContext ctx;
  ctx.table.set_static([](ResponseWriter& w, const ApiRequest& req) {
    if (req.path != "/robots.txt") return false;
    write_cached_response(w, "text/plain; charset=utf-8", "User-agent: *\nDisallow: /\n", req.accepts_gzip,
                          req.if_none_match, "Cache-Control: public, max-age=86400\r\n");
    return true;
  });
  auto r = parse_response(handle_api_request(raw_request("GET", "/robots.txt/", bearer("wrong")), PeerInfo{false}, ctx));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "User-agent: *\nDisallow: /\n");
  EXPECT_EQ(ctx.wakes, 0);
  r = parse_response(handle_api_request(raw_request("POST", "/robots.txt", bearer(kMaster)), PeerInfo{false}, ctx));
  EXPECT_EQ(r.status, 404);
  r = parse_response(handle_api_request("GET /robots.txt HTTP/1.1\r\ncontent-length: 4194305\r\n\r\n", PeerInfo{false}, ctx));
  EXPECT_EQ(r.status, 413);
  r = parse_response(handle_api_request(raw_request("GET", "/nowhere"), PeerInfo{false}, ctx));
  EXPECT_EQ(r.status, 401);
}

// An empty request, one with no target, or a target with a 0xff byte gets no answer bytes at all
// and does not wake the loop.
TEST(Handler, MalformedRequestLineWritesNothing) {
  FakeContext ctx;
  EXPECT_EQ(handle_api_request("", PeerInfo{true}, ctx), "");
  EXPECT_EQ(handle_api_request("GET\r\n\r\n", PeerInfo{true}, ctx), "");
  EXPECT_EQ(handle_api_request("GET /t\xff HTTP/1.1\r\n\r\n", PeerInfo{true}, ctx), "");
  EXPECT_EQ(ctx.wakes, 0);
}

// 100 MiB applies only to an upper-case POST to the files path, query and trailing slashes
// allowed; everything else gets 4 MiB.
TEST(Handler, BodyLimitFor) {
  EXPECT_EQ(body_limit_for("POST", "/tabs/0/files?name=x"), 104857600u);
  EXPECT_EQ(body_limit_for("POST", "/tabs/0/files//"), 104857600u);
  EXPECT_EQ(body_limit_for("PUT", "/tabs/0/files"), 4194304u);
  EXPECT_EQ(body_limit_for("post", "/tabs/0/files"), 4194304u);
  EXPECT_EQ(body_limit_for("HEAD", "/tabs"), 4194304u);
}

TEST(Handler, LoopbackAddresses) {
  for (const char* ip : {"127.0.0.1", "127.255.3.4", "::1"}) EXPECT_TRUE(is_loopback_address(ip)) << ip;
  for (const char* ip : {"128.0.0.1", "10.0.0.1", "::ffff:127.0.0.1", "127.0.0", "127.0.0.256", "", "::2",
                         "1270.0.0.1", "127.0.0.1.5"}) {
    EXPECT_FALSE(is_loopback_address(ip)) << ip;
  }
}

}  // namespace
}  // namespace quorvane::api
