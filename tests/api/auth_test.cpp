/*
 * Tests the token decisions used by the API: which method and path pairs the peer token may reach,
 * what a tab's read-write or read-only share token may do on each surface, which names count as
 * share surfaces, and exact matching for master and remote tokens, where an empty token never
 * matches.
 */
#include "api/auth.h"

#include <gtest/gtest.h>


namespace quorvane::api {
namespace {

// The peer token reaches a fixed allowlist. It may list and create tabs, close a tab by index but
// not by id, read output, stream and box listings or nested box files, and POST input, files,
// activate and rename, but not logs or claims. Methods must be upper case.
TEST(PeerTokenPaths, Table) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "/tabs", true},
      {"POST", "/tabs", true},
      {"DELETE", "/tabs", false},
      {"GET", "/blackboard", true},
      {"POST", "/blackboard", true},
      {"DELETE", "/tabs/3", true},
      {"GET", "/tabs/3", false},
      {"DELETE", "/tabs/by-id/abc", false},
      {"GET", "/tabs/0/outbox/a/b", true},
      {"GET", "/tabs/0/inbox/a", true},
      {"POST", "/tabs/0/outbox/a", false},
      {"GET", "/tabs/0/inbox", true},
      {"GET", "/tabs/0/output", true},
      {"GET", "/tabs/0/stream", true},
      {"GET", "/tabs/by-id/x/outbox", true},
      {"POST", "/tabs/0/output", false},
      {"POST", "/tabs/0/input", true},
      {"POST", "/tabs/0/files", true},
      {"POST", "/tabs/0/activate", true},
      {"POST", "/tabs/by-id/x/rename", true},
      {"GET", "/tabs/0/input", false},
      {"POST", "/tabs/0/lock", false},
      {"GET", "/logs", false},
      {"GET", "/claims", false},
      {"get", "/tabs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_peer_token_path(c.method, c.path), c.allowed) << c.method << " " << c.path;
  }
}

TEST(ShareTokens, Decisions) {
  // One tab with both a read-write and a read-only share token.
  const ShareTokens both{std::string("rwtoken1"), std::string("rotoken1")};
  struct Case {
    const char* token;
    const char* surface;
    const char* method;
    ShareTokenCheck expect;
  };
  // A read-only token may GET view, output and files, but is refused on input and even on an inbox
  // GET; an unknown or empty token gives NoMatch, not a refusal.
  const Case cases[] = {
      {"rwtoken1", "input", "POST", ShareTokenCheck::Allowed},
      {"rotoken1", "input", "POST", ShareTokenCheck::ReadOnlyRefused},
      {"rotoken1", "inbox", "GET", ShareTokenCheck::ReadOnlyRefused},
      {"rotoken1", "files", "GET", ShareTokenCheck::Allowed},
      {"rotoken1", "files", "POST", ShareTokenCheck::ReadOnlyRefused},
      {"rwtoken1", "files", "POST", ShareTokenCheck::Allowed},
      {"rotoken1", "view", "GET", ShareTokenCheck::Allowed},
      {"rwtoken1", "output", "GET", ShareTokenCheck::Allowed},
      {"other000", "view", "GET", ShareTokenCheck::NoMatch},
      {"other000", "input", "POST", ShareTokenCheck::NoMatch},
      {"", "view", "GET", ShareTokenCheck::NoMatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_share_token(c.token, c.surface, c.method, both), c.expect) << c.token << " " << c.surface;
  }
  // Empty or absent tokens match nothing, not even an empty token.
  const ShareTokens empty{std::string(""), std::nullopt};
  EXPECT_EQ(check_share_token("", "view", "GET", empty), ShareTokenCheck::NoMatch);
}

TEST(ShareTokens, Surfaces) {
  // Surfaces are single lower-case path segments; a nested path such as "outbox/a" is not one.
  for (const char* s : {"view", "input", "files", "inbox", "output", "stream", "outbox"}) {
    EXPECT_TRUE(is_share_surface(s)) << s;
  }
  for (const char* s : {"outbox/a", "ws", "", "VIEW", "lock"}) EXPECT_FALSE(is_share_surface(s)) << s;
}

TEST(Tokens, MasterAndPeer) {
  EXPECT_TRUE(master_token_matches("abc", std::string("abc")));
  // Two empty strings do not count as a match.
  EXPECT_FALSE(master_token_matches("", std::string("")));
  EXPECT_FALSE(master_token_matches("abc", std::nullopt));
  // Matching needs equal length, so a prefix of the expected token fails.
  EXPECT_FALSE(master_token_matches("abc", std::string("abcd")));
  EXPECT_TRUE(check_remote_token("peer", "peer"));
  // The remote check also refuses an empty pair.
  EXPECT_FALSE(check_remote_token("", ""));
}

}  // namespace
}  // namespace quorvane::api
