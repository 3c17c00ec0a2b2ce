/*
 * Exercises the WebSocket upgrade path in two layers. First the pure helpers run on their own: the
 * accept value, header token matching, origin rules, and since and store parsing from the target.
 * Then ws_upgrade_check runs end to end through a fixture that builds a GET request and reads its
 * credential from target and headers before the check sees it. The check runs against shared
 * daemon state holding two tabs. Refusals are asserted on status, exact body and two required
 * headers; acceptances on access, since, tab id, accept value and remembered credential. gtest
 * builds a fresh fixture per test, so changing the master token in one test touches no other.
 */
#include <gtest/gtest.h>

#include "api_http/request_credential.h"
#include "api_ws/upgrade.h"
#include "fixtures.h"

namespace quorvane::api_ws {
namespace {

using api_http::FrontReply;
using api_http::FrontRequest;
using api_http::HeaderList;

// A well-formed upgrade request that each refusal case starts from, changing one header, so a
// single failing check names its own cause.
HeaderList base_headers() {
  return {{"host", "127.0.0.1:7890"},
          {"connection", "Upgrade"},
          {"upgrade", "websocket"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"sec-websocket-version", "13"}};
}

// Replaces only the first header with exactly this name, or appends one when none exists; names
// compare case-sensitively, matching the lowercase names base_headers uses.
void set_header(HeaderList& h, const std::string& name, const std::string& value) {
  for (auto& [n, v] : h) {
    if (n == name) {
      v = value;
      return;
    }
  }
  h.emplace_back(name, value);
}

// Removes every header of this name, duplicates included.
void drop_header(HeaderList& h, const std::string& name) {
  std::erase_if(h, [&](const auto& p) { return p.first == name; });
}

class WsUpgradeCheck : public ::testing::Test {
 protected:
  // Two tabs, id-0 and id-1; the refusal of an empty presented token at /tabs/1 relies on how id-1
  // is built here.
  std::shared_ptr<daemon_state::SharedState> shared =
      testing::make_shared({testing::make_tab("id-0"), testing::make_tab("id-1", "rw1", "")});

  // The credential is read from target and headers before ws_upgrade_check runs, as the HTTP front
  // does. The tests pair index true with numeric keys such as "0" and "5", and false with id keys
  // such as "id-0" and "gone". The defaults suit the /tabs/0 targets.
  std::variant<FrontReply, WsAccepted> check(const std::string& target, const HeaderList& h,
                                             std::string key = "0", bool index = true) {
    FrontRequest r;
    r.method = "GET";
    r.target = target;
    r.headers = h;
    r.presented = api_http::read_credential(r.target, r.headers);
    return ws_upgrade_check(r, key, index, *shared);
  }

  // ASSERT_NE returns from this helper only, so the caller's later checks still run. Status and
  // body must match exactly. The robots and plain-text content-type headers may appear anywhere
  // among the reply's headers.
  void expect_refusal(const std::variant<FrontReply, WsAccepted>& v, int status, std::string_view body) {
    const auto* reply = std::get_if<FrontReply>(&v);
    ASSERT_NE(reply, nullptr) << "accepted, expected " << status << " " << body;
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
    bool robots = false, text = false;
    for (const auto& [n, val] : reply->headers) {
      if (n == "x-robots-tag" && val == "noindex, nofollow, noarchive") robots = true;
      if (n == "content-type" && val == "text/plain; charset=utf-8") text = true;
    }
    EXPECT_TRUE(robots);
    EXPECT_TRUE(text);
  }
};

TEST(WsAcceptValue, Rfc6455Example) {
  // Fixed key and accept pair; AccessByToken expects the same accept value from base_headers' key
  // through the full check.
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Tokens are comma-separated pieces, trimmed and compared without case. Every header of the name
// is searched: the last case matches only in the second connection header, " upgrade ".
TEST(HeaderHoldsToken, CommaPiecesTrimmedCaseless) {
  HeaderList h{{"connection", "keep-alive, Upgrade"}, {"upgrade", "WebSocket"}};
  EXPECT_TRUE(header_holds_token(h, "connection", "Upgrade"));
  EXPECT_TRUE(header_holds_token(h, "upgrade", "websocket"));
  EXPECT_FALSE(header_holds_token(HeaderList{{"connection", "keep-alive"}}, "connection", "Upgrade"));
  EXPECT_TRUE(header_holds_token(HeaderList{{"connection", "close"}, {"connection", " upgrade "}}, "connection",
                                 "Upgrade"));
}

// A missing origin passes and a literal "null" fails. Otherwise the origin's host and port must
// equal Host exactly: case counts, scheme and a trailing path do not. A matching x-forwarded-host
// also passes. No Host, or control bytes in it, refuses. The index is printed on failure.
TEST(OriginAllowed, Rules) {
  struct Case {
    HeaderList h;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"host", "h:1"}}, true},
      {{{"host", "h:1"}, {"origin", "null"}}, false},
      {{{"host", "h:1"}, {"origin", "https://h:1"}}, true},
      {{{"host", "h"}, {"origin", "https://h:1"}}, false},
      {{{"host", "h:1"}, {"origin", "http://h:1/page"}}, true},
      {{{"host", "H:1"}, {"origin", "http://h:1"}}, false},
      {{{"host", "other"}, {"origin", "https://proxy.example"}, {"x-forwarded-host", "proxy.example"}}, true},
      {{{"origin", "https://h:1"}}, false},
      {{{"host", "h\x01"}, {"origin", "https://h\x01"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(origin_allowed(cases[i].h), cases[i].ok) << i;
}

TEST(SinceFromTarget, FirstReadablePiece) {
  // The first since piece that reads as an unsigned 64-bit number wins: "abc" is skipped for 42.
  // "+7" is read, while "-1" and 2^64 are not. With nothing readable the result is 0.
  EXPECT_EQ(since_from_target("/ws?since=abc&since=42"), 42u);
  EXPECT_EQ(since_from_target("/ws?since=-1"), 0u);
  EXPECT_EQ(since_from_target("/ws?since=+7"), 7u);
  EXPECT_EQ(since_from_target("/ws?since=18446744073709551616"), 0u);
  EXPECT_EQ(since_from_target("/ws"), 0u);
}

TEST(StoreFromTarget, FirstPieceDecodedALongOneCut) {
  // Only the exact key "store" counts. The first piece is percent-decoded with "+" as a space, and
  // an empty value is an empty name, not nullopt. A value of 300 characters comes back cut to 65,
  // while 64 and 65 arrive whole.
  const std::string long_id(65, 'a');
  struct Case {
    std::string target;
    std::optional<std::string> want;
  } cases[] = {
      {"/ws?since=5", std::nullopt},
      {"/ws", std::nullopt},
      {"/ws?store=", std::string()},
      {"/ws?since=9&store=00aa11bb22cc33dd", std::string("00aa11bb22cc33dd")},
      {"/ws?store=a%2Bb+c&store=second", std::string("a+b c")},
      {"/ws?store=" + std::string(64, 'f'), std::string(64, 'f')},
      // Longer: still a named store, never one the daemon holds.
      {"/ws?store=" + long_id + "&store=x", long_id},
      {"/ws?store=" + std::string(300, 'b'), std::string(65, 'b')},
      {"/ws?stores=x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(store_from_target(c.target), c.want) << c.target;
}

// Each block breaks one thing on an otherwise valid request and expects its own status and exact
// body.
TEST_F(WsUpgradeCheck, RefusalsInOrder) {
  auto h = base_headers();
  set_header(h, "connection", "keep-alive");
  expect_refusal(check("/tabs/0/ws?token=master-token", h), 400, "expected websocket upgrade");

  h = base_headers();
  set_header(h, "origin", "null");
  expect_refusal(check("/tabs/0/ws?token=master-token", h), 403, "origin mismatch");

  h = base_headers();
  // A bearer header is refused as a missing token when the target has no query, yet the same
  // headers with the query "?x=1" and no token are accepted.
  set_header(h, "authorization", "Bearer master-token");
  expect_refusal(check("/tabs/0/ws", h), 401, "missing token");
  EXPECT_TRUE(std::holds_alternative<WsAccepted>(check("/tabs/0/ws?x=1", h)));

  // A tab index past the list, an id no tab has and a wrong token all get the same 401 body as
  // each other, so these replies do not tell a missing tab from a bad token.
  expect_refusal(check("/tabs/5/ws?token=master-token", base_headers(), "5"), 401, "invalid or missing token");
  expect_refusal(check("/ws?token=master-token", base_headers(), "gone", false), 401, "invalid or missing token");
  expect_refusal(check("/tabs/0/ws?token=wrong", base_headers()), 401, "invalid or missing token");
  // An empty share token never matches an empty presented token.
  expect_refusal(check("/tabs/1/ws?token=", base_headers(), "1"), 401, "invalid or missing token");

  h = base_headers();
  drop_header(h, "sec-websocket-key");
  // Key and version refusals name the expected header, quoted, in the body.
  expect_refusal(check("/tabs/0/ws?token=master-token", h), 400, "ws upgrade: No \"Sec-WebSocket-Key\" header");

  h = base_headers();
  set_header(h, "sec-websocket-version", "8");
  expect_refusal(check("/tabs/0/ws?token=master-token", h), 400,
                 "ws upgrade: No \"Sec-WebSocket-Version: 13\" header");
}

TEST_F(WsUpgradeCheck, AccessByToken) {
  // Tab 0's read-write share token gives full access; since is taken from the query and the accept
  // value from base_headers' key.
  auto full = check("/tabs/0/ws?token=rw-token&since=9", base_headers());
  ASSERT_TRUE(std::holds_alternative<WsAccepted>(full));
  EXPECT_EQ(std::get<WsAccepted>(full).access, WsAccess::Full);
  EXPECT_EQ(std::get<WsAccepted>(full).since, 9u);
  EXPECT_EQ(std::get<WsAccepted>(full).tab_id, "id-0");
  EXPECT_EQ(std::get<WsAccepted>(full).accept_value, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // By-id addressing with the read-only share token yields read-only access.
  auto ro = check("/tabs/by-id/id-0/ws?token=ro-token", base_headers(), "id-0", false);
  ASSERT_TRUE(std::holds_alternative<WsAccepted>(ro));
  EXPECT_EQ(std::get<WsAccepted>(ro).access, WsAccess::ReadOnly);
}

// The session keeps what opened it, so that it can end when that goes.
TEST_F(WsUpgradeCheck, RemembersTheCredential) {
  struct Case {
    const char* token;
    WsCredentialKind kind;
  };
  // Each of the three tokens that open tab 0 is kept with its kind and its exact text.
  for (const Case& c : {Case{"master-token", WsCredentialKind::Master},
                        Case{"rw-token", WsCredentialKind::ShareReadWrite},
                        Case{"ro-token", WsCredentialKind::ShareReadOnly}}) {
    auto r = check(std::string("/tabs/0/ws?token=") + c.token, base_headers());
    ASSERT_TRUE(std::holds_alternative<WsAccepted>(r)) << c.token;
    EXPECT_EQ(std::get<WsAccepted>(r).credential.kind, c.kind) << c.token;
    EXPECT_EQ(std::get<WsAccepted>(r).credential.token, c.token);
  }
}

TEST_F(WsUpgradeCheck, TheLiveMasterTokenCounts) {
  // The old master token is refused and the new one accepted right after the swap, so the check
  // reads the live value from shared state on each call.
  shared->data().with([](daemon_state::SharedStateData& d) { d.master_token = "after-reset"; });
  expect_refusal(check("/tabs/0/ws?token=master-token", base_headers()), 401, "invalid or missing token");
  EXPECT_TRUE(std::holds_alternative<WsAccepted>(check("/tabs/0/ws?token=after-reset", base_headers())));
}

TEST(WsSwitchingReply, HeadersInOrder) {
  // A 101 reply with exactly these three headers in this order; the accept value passes through
  // unchanged.
  const auto r = ws_switching_reply("abc=");
  EXPECT_EQ(r.status, 101);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"connection", "upgrade"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"upgrade", "websocket"}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Sec-WebSocket-Accept", "abc="}));
}

}  // namespace
}  // namespace quorvane::api_ws
