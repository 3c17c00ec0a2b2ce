/*
 * Tests routing and tab keys. match_route turns a method and path into either an inline route
 * (logs, claims) or a RouteId, and describe flattens the result so the table can hold plain
 * strings. fallback_is_method_not_allowed decides whether an unmatched path gets 405 rather than
 * 404. The tab key helpers cut a key out of a "/tabs/..." path and resolve it against a list of
 * tab snapshots, either as a decimal index or, for "by-id/" paths, as a percent-decoded id.
 */
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/tab_key.h"

namespace quorvane::api {
namespace {

// Inline routes are checked before the RouteId; "-" means nothing matched.
std::string describe(const RouteMatch& m) {
  if (m.inline_route == InlineRoute::Logs) return "logs";
  if (m.inline_route == InlineRoute::Claims) return "claims";
  if (m.route) return std::string(route_name(*m.route));
  return "-";
}

TEST(Dispatch, RouteOrder) {
  struct Case {
    const char* method;
    const char* path;
    const char* expect;
  };
  // Points worth noting: "/" is the tab list, "/tabs/vexlet" matches without an index, and
  // "outbox/view" goes to the view route, not to an outbox file. status and lock match only by id,
  // never by index. GET stream and POST activate match nothing here, and a lower-case method never
  // matches.
  const Case cases[] = {
      {"GET", "/", "route_get_tabs"},
      {"GET", "/tabs", "route_get_tabs"},
      {"GET", "/tabs/usage", "route_get_usage"},
      {"GET", "/logs", "logs"},
      {"GET", "/claims", "claims"},
      {"GET", "/env", "route_get_global_env"},
      {"GET", "/fleet", "route_get_fleet"},
      {"GET", "/blackboard", "route_get_blackboard"},
      {"GET", "/relay-config", "route_relay_config_get"},
      {"GET", "/tabs/0/vexlet", "route_get_vexlet"},
      {"GET", "/tabs/vexlet", "route_get_vexlet"},
      {"GET", "/tabs/0/vexlet/messages", "route_get_vexlet_messages"},
      {"GET", "/tabs/3/view", "route_get_view"},
      {"GET", "/tabs/by-id/x/output", "route_get_output"},
      {"GET", "/tabs/0/env", "route_get_tab_env"},
      {"GET", "/tabs/0/files", "route_get_files"},
      {"GET", "/tabs/0/outbox/a/b", "route_get_outbox_file"},
      {"GET", "/tabs/0/outbox/view", "route_get_view"},
      {"GET", "/tabs/0/outbox", "route_get_box_listing"},
      {"GET", "/tabs/0/inbox", "route_get_box_listing"},
      {"GET", "/tabs/5", "-"},
      {"GET", "/tabs/0/stream", "-"},
      {"GET", "/nowhere", "-"},
      {"get", "/tabs", "-"},
      {"POST", "/tabs/0/vexlet/message", "route_post_vexlet_message"},
      {"POST", "/env", "route_post_global_env"},
      {"POST", "/tabs", "route_post_tabs"},
      {"POST", "/claims", "route_post_claims"},
      {"POST", "/relay-mode", "route_relay_mode_set"},
      {"POST", "/blackboard", "route_post_blackboard"},
      {"POST", "/claude-only", "route_post_claude_only"},
      {"POST", "/relay-config", "route_relay_config_set"},
      {"POST", "/limits/default", "route_post_default_limits"},
      {"POST", "/claims/release", "route_post_claims_release"},
      {"POST", "/tabs/0/env", "route_post_tab_env"},
      {"POST", "/tabs/0/meta", "route_post_meta"},
      {"POST", "/tabs/0/resize", "route_post_resize"},
      {"POST", "/tabs/0/limits", "route_post_limits"},
      {"POST", "/tabs/0/rename", "route_post_rename"},
      {"POST", "/tabs/by-id/x/status", "route_post_status"},
      {"POST", "/tabs/0/status", "-"},
      {"POST", "/tabs/0/files", "route_post_files"},
      {"POST", "/tabs/by-id/x/lock", "route_post_lock"},
      {"POST", "/tabs/2/lock", "-"},
      {"POST", "/tabs/by-id/x/net", "route_post_net"},
      {"POST", "/tabs/by-id/x/net-allow", "route_post_net_allow"},
      {"POST", "/tabs/by-id/x/ssh-agent", "route_post_ssh_agent"},
      {"POST", "/tabs/by-id/x/schedule", "route_post_schedule"},
      {"POST", "/tabs/rotate-tokens", "route_post_rotate_tokens"},
      {"POST", "/master-token/reset", "route_post_master_token_reset"},
      {"POST", "/tabs/by-id/x/bg-color", "route_post_bg_color"},
      {"POST", "/tabs/by-id/x/badge", "route_post_badge"},
      {"POST", "/tabs/by-id/x/context", "route_post_context"},
      {"POST", "/tabs/0/input", "route_post_input"},
      {"POST", "/tabs/by-id/x/input", "route_post_input"},
      {"POST", "/tabs/1/activate", "-"},
      {"POST", "/nowhere", "-"},
      {"DELETE", "/tabs/0", "route_delete_tab"},
      {"DELETE", "/tabs/by-id/x", "route_delete_tab"},
      {"DELETE", "/tabs/by-id/x/y", "-"},
      {"DELETE", "/tabs/0/output", "-"},
      {"DELETE", "/blackboard", "-"},
      {"PUT", "/claims", "-"},
      {"OPTIONS", "/", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(match_route(c.method, c.path)), c.expect) << c.method << " " << c.path;
  }
}

// 405 is kept for "/", "/tabs" and paths below "/tabs/"; "/tabsx" shows the prefix must end at a
// segment boundary, and "/claims" falls back to 404.
TEST(Dispatch, Fallback) {
  EXPECT_TRUE(fallback_is_method_not_allowed("/"));
  EXPECT_TRUE(fallback_is_method_not_allowed("/tabs"));
  EXPECT_TRUE(fallback_is_method_not_allowed("/tabs/5"));
  EXPECT_FALSE(fallback_is_method_not_allowed("/claims"));
  EXPECT_FALSE(fallback_is_method_not_allowed("/tabsx"));
  EXPECT_FALSE(fallback_is_method_not_allowed(""));
}

TEST(TabKey, Resolve) {
  struct Snap {
    std::string id;
  };
  // Ids repeat on purpose, to show which duplicate wins.
  const std::vector<Snap> snaps = {{"a"}, {"b"}, {"a"}};
  auto id_of = [](const Snap& s) -> const std::string& { return s.id; };
  // A leading "+" is accepted, but a trailing space, a minus sign, an index equal to the count, an
  // empty key or a bare "+" are rejected.
  EXPECT_EQ(resolve_tab_key(snaps, "+2", false, id_of), 2u);
  EXPECT_EQ(resolve_tab_key(snaps, "0", false, id_of), 0u);
  EXPECT_FALSE(resolve_tab_key(snaps, "2 ", false, id_of));
  EXPECT_FALSE(resolve_tab_key(snaps, "-1", false, id_of));
  EXPECT_FALSE(resolve_tab_key(snaps, "3", false, id_of));
  EXPECT_FALSE(resolve_tab_key(snaps, "", false, id_of));
  EXPECT_FALSE(resolve_tab_key(snaps, "+", false, id_of));
  // The first snapshot whose id matches is chosen, so "a" resolves to 0, not 2.
  EXPECT_EQ(resolve_tab_key(snaps, "a", true, id_of), 0u);
  EXPECT_EQ(resolve_tab_key(snaps, "b", true, id_of), 1u);
  EXPECT_FALSE(resolve_tab_key(snaps, "c", true, id_of));
  // No snapshots means no match even for a well-formed id.
  EXPECT_FALSE(resolve_tab_key(std::vector<Snap>{}, "a", true, id_of));
}

// A miss by index tells "out of range" (a number not below the count) from
// "not found" (an unknown id, no number, a number past 64 bits).
TEST(TabKey, FindTellsTheMissesApart) {
  struct Snap {
    std::string id;
  };
  const std::vector<Snap> snaps = {{"a"}, {"b"}};
  auto id_of = [](const Snap& s) -> const std::string& { return s.id; };
  struct Case {
    std::string_view key;
    bool by_id;
    std::optional<std::size_t> index;
    bool out_of_range;
  };
  // "18446744073709551615" is 2^64-1, which parses but is not below the count, so it is out of
  // range; one more overflows 64 bits and is simply not found. Under by_id, "1" is an id, not an
  // index.
  const Case cases[] = {
      {"1", false, 1, false},  {"+0", false, 0, false}, {"2", false, std::nullopt, true},
      {"18446744073709551615", false, std::nullopt, true},
      {"18446744073709551616", false, std::nullopt, false},
      {"x", false, std::nullopt, false}, {"", false, std::nullopt, false},
      {"b", true, 1, false},   {"1", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TabKeyRef key;
    key.key = c.key;
    key.by_id = c.by_id;
    const TabLookup found = find_tab(snaps, key, id_of);
    EXPECT_EQ(found.index, c.index);
    EXPECT_EQ(found.out_of_range, c.out_of_range);
  }
}

TEST(TabKey, Cut) {
  // For "by-id/" paths the key is the id and by_id is set; text keeps the raw segment including
  // the "by-id/" prefix.
  auto k = cut_tab_key("/tabs/by-id/abc/output", "/output");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "abc");
  EXPECT_TRUE(k->by_id);
  k = cut_tab_key("/tabs/12/output", "/output");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "12");
  EXPECT_FALSE(k->by_id);
  // An empty suffix lets a bare "/tabs/<key>" be cut.
  k = cut_tab_key("/tabs/7", "");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "7");
  EXPECT_EQ(cut_tab_key("/tabs/by-id/abc/output", "/output")->text, "by-id/abc");
  EXPECT_EQ(cut_tab_key("/tabs/12/output", "/output")->text, "12");
  // A missing key, a wrong prefix or a suffix that does not match all give nullopt.
  EXPECT_FALSE(cut_tab_key("/tabs/output", "/output"));
  EXPECT_FALSE(cut_tab_key("/tab/1/output", "/output"));
  EXPECT_FALSE(cut_tab_key("/tabs/1/view", "/output"));
}

TEST(TabKey, AnIdIsReadBackFromItsEncodedSegment) {
  // As clients write an id: one segment, every byte but the unreserved ones
  // encoded; the text stays as written.
  auto k = cut_tab_key("/tabs/by-id/a%20b%2Fc/limits", "/limits");
  ASSERT_TRUE(k);
  // "%20" and "%2F" decode, so one path segment can carry an id containing a space and a slash.
  EXPECT_EQ(k->key, "a b/c");
  EXPECT_EQ(k->text, "by-id/a%20b%2Fc");
  // An escape of an unreserved byte is not that byte; an index key is never
  // decoded.
  EXPECT_EQ(cut_tab_key("/tabs/by-id/a%2Db/limits", "/limits")->key, "a%2Db");
  // An index key keeps "%31" as written, so it will not parse as a number.
  EXPECT_EQ(cut_tab_key("/tabs/%31/limits", "/limits")->key, "%31");
}

}  // namespace
}  // namespace quorvane::api
