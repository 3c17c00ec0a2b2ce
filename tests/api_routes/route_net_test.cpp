#include "api_routes/route_net.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;
using model::NetPreset;

struct NetCase {
  const char* what;
  const char* path;
  std::string body;
  bool starts_cut;
  bool bwrap;
  int status;
  std::string answer;
  std::optional<bool> queued;  // the queued value; none: nothing queued
  bool snapshot_cut;           // the published flag afterwards
};

TEST(NetRoute, ToggleBodiesBwrapAndUnknownTabs) {
  const NetCase cases[] = {
      {"empty body cuts", "/tabs/by-id/id-b/net", "", false, true, 200, R"({"net_disabled":true})", true, true},
      {"empty body gives back", "/tabs/by-id/id-b/net", "", true, true, 200, R"({"net_disabled":false})", false,
       false},
      {"explicit false", "/tabs/by-id/id-b/net", R"({"disabled":false})", false, false, 200,
       R"({"net_disabled":false})", false, false},
      {"same value still queued", "/tabs/by-id/id-b/net", R"({"disabled":true})", true, true, 200,
       R"({"net_disabled":true})", true, true},
      {"string member toggles", "/tabs/by-id/id-b/net", R"({"disabled":"true"})", true, true, 200,
       R"({"net_disabled":false})", false, false},
      {"unparsable body toggles", "/tabs/by-id/id-b/net", "{nope", false, true, 200, R"({"net_disabled":true})", true,
       true},
      {"array body toggles", "/tabs/by-id/id-b/net", "[true]", false, true, 200, R"({"net_disabled":true})", true, true},
      {"no bwrap: cut refused", "/tabs/by-id/id-b/net", "", false, false, 412,
       R"({"error":"bubblewrap (bwrap) is not installed"})", std::nullopt, false},
      {"no bwrap: explicit cut refused", "/tabs/by-id/id-b/net", R"({"disabled":true})", true, false, 412,
       R"({"error":"bubblewrap (bwrap) is not installed"})", std::nullopt, true},
      {"unknown id", "/tabs/by-id/id-x/net", "", false, true, 404, R"({"error":"tab not found"})", std::nullopt,
       false},
      {"empty id", "/tabs/by-id//net", "", false, true, 404, R"({"error":"tab not found"})", std::nullopt, false},
      {"id prefix only", "/tabs/by-id/id-/net", "", false, true, 404, R"({"error":"tab not found"})", std::nullopt,
       false},
  };
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    auto b = snapshot("id-b", "b");
    b.net_disabled = c.starts_cut;
    publish(state, {snapshot("id-a", "a"), b});
    state.data().with([](daemon_state::SharedStateData& d) { d.cached_tabs_body = std::make_shared<const std::string>("x"); });
    int probes = 0;
    api::ResponseWriter w;
    route_post_net(w, state, c.path, c.body, [&] {
      ++probes;
      return c.bwrap;
    });
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (c.status == 412) {
      EXPECT_EQ(r.status_line, "HTTP/1.1 412 Error");
    }
    state.data().with([&](daemon_state::SharedStateData& d) {
      const auto& q = d.requests.net_requests;
      if (c.queued) {
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].tab_id, "id-b");
        EXPECT_EQ(q[0].disabled, *c.queued);
        EXPECT_FALSE(d.cached_tabs_body);
        EXPECT_EQ(probes, *c.queued ? 1 : 0);  // looked up for cuts only
      } else {
        EXPECT_TRUE(q.empty());
      }
      EXPECT_EQ(d.snapshots[1].net_disabled, c.snapshot_cut);
      EXPECT_FALSE(d.snapshots[0].net_disabled);
    });
  }
}

TEST(NetAllowRoute, BodiesChecksAndQueuedLists) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
    std::string answer;
    bool queued;
    std::vector<NetPreset> presets;
    std::vector<std::string> domains;
    std::vector<std::string> cidrs;
    bool snapshot_cut;  // the tab starts cut
  };
  const Case cases[] = {
      {"empty body: no allowlist, a cut tab stays cut", "/tabs/by-id/id-b/net-allow", "", 200,
       R"({"allowlist_active":false})", true, {}, {}, {}, true},
      {"empty object", "/tabs/by-id/id-b/net-allow", "{}", 200, R"({"allowlist_active":false})", true, {}, {}, {},
       true},
      {"cloudflare gives the internet back", "/tabs/by-id/id-b/net-allow", R"({"presets":["cloudflare"]})", 200,
       R"({"allowlist_active":true})", true, {NetPreset::kCloudflare}, {}, {}, false},
      {"lists in body order, duplicates and texts kept", "/tabs/by-id/id-b/net-allow",
       R"({"presets":["claude-code",7,"claude-code"],"domains":["Example.COM.",null," x "],"cidrs":["10.1.2.3/8","::1"],"other":1})",
       200, R"({"allowlist_active":true})", true, {NetPreset::kClaudeCode, NetPreset::kClaudeCode},
       {"Example.COM.", " x "}, {"10.1.2.3/8", "::1"}, false},
      {"presets as a string: none", "/tabs/by-id/id-b/net-allow", R"({"presets":"cloudflare"})", 200,
       R"({"allowlist_active":false})", true, {}, {}, {}, true},
      {"capitalised preset", "/tabs/by-id/id-b/net-allow", R"({"presets":["Cloudflare"]})", 400,
       R"({"error":"unknown preset: Cloudflare"})", false, {}, {}, {}, true},
      {"first bad range", "/tabs/by-id/id-b/net-allow", R"({"cidrs":["10.0.0.0/8","10.0.0.0/33","x"]})", 400,
       R"({"error":"invalid CIDR: 10.0.0.0/33"})", false, {}, {}, {}, true},
      {"not JSON", "/tabs/by-id/id-b/net-allow", "{", 400, R"({"error":"invalid JSON body"})", false, {}, {}, {},
       true},
      {"bad body on an unknown tab: 400", "/tabs/by-id/id-x/net-allow", R"({"presets":["x"]})", 400,
       R"({"error":"unknown preset: x"})", false, {}, {}, {}, true},
      {"valid body on an unknown tab: 404", "/tabs/by-id/id-x/net-allow", "{}", 404, R"({"error":"tab not found"})",
       false, {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    auto b = snapshot("id-b", "b");
    b.net_disabled = true;
    publish(state, {snapshot("id-a", "a"), b});
    api::ResponseWriter w;
    route_post_net_allow(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    state.data().with([&](daemon_state::SharedStateData& d) {
      const auto& q = d.requests.net_allow_requests;
      ASSERT_EQ(q.size(), c.queued ? 1u : 0u);
      if (c.queued) {
        EXPECT_EQ(q[0].tab_id, "id-b");
        EXPECT_EQ(q[0].presets, c.presets);
        EXPECT_EQ(q[0].domains, c.domains);
        EXPECT_EQ(q[0].cidrs, c.cidrs);
        EXPECT_EQ(d.snapshots[1].net_allow_presets, c.presets);
        EXPECT_EQ(d.snapshots[1].net_allow_domains, c.domains);
      }
      EXPECT_EQ(d.snapshots[1].net_disabled, c.snapshot_cut);
    });
  }
}

}  // namespace
}  // namespace quorvane::api_routes
