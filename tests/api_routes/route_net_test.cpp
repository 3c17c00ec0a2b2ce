#include "api_routes/route_net.h"
#include "api_routes/route_ssh_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
  bool queued;
  std::optional<bool> asked;  // the queued value; none: a toggle, the step's to resolve
  // What the step does with it: the value it makes (a toggle resolved), or
  // none: it refuses a cut for want of bwrap.
  std::optional<bool> made;
};

// Runs `route` on a thread of its own while this one plays the request
// step: once the route has queued its request, the step settles it with
// `outcome` (none: never). The request stays queued for the test to read.
template <class Queue, class Route>
Response with_step(daemon_state::SharedState& state, Queue queue, const Route& route,
                   std::optional<daemon_state::ChangeOutcome> outcome) {
  api::ResponseWriter w;
  std::atomic<bool> answered{false};
  std::thread t([&] {
    route(w);
    answered = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (outcome && !answered && std::chrono::steady_clock::now() < deadline) {
    const bool settled = state.data().with([&](daemon_state::SharedStateData& d) {
      auto& q = d.requests.*queue;
      if (q.empty()) return false;
      q.back().promise.settle(*outcome);
      return true;
    });
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  return parse(w);
}

const daemon_state::ChangeOutcome kMade{daemon_state::ChangeVerdict::kMade, {}};

// A toggle is queued as such and resolved by the step in order with the
// tab's other changes: the answer tells the value the step made. Only an
// explicit cut is checked for bwrap by the route; a toggle that comes to a
// cut is refused by the step, with the same answer.
TEST(NetRoute, ToggleBodiesBwrapAndUnknownTabs) {
  const std::string no_bwrap = R"({"error":"bubblewrap (bwrap) is not installed"})";
  const NetCase cases[] = {
      {"empty body cuts", "/tabs/by-id/id-b/net", "", false, true, 200, R"({"net_disabled":true})", true,
       std::nullopt, true},
      {"empty body gives back", "/tabs/by-id/id-b/net", "", true, true, 200, R"({"net_disabled":false})", true,
       std::nullopt, false},
      {"explicit false", "/tabs/by-id/id-b/net", R"({"disabled":false})", false, false, 200,
       R"({"net_disabled":false})", true, false, false},
      {"same value still queued", "/tabs/by-id/id-b/net", R"({"disabled":true})", true, true, 200,
       R"({"net_disabled":true})", true, true, true},
      {"string member toggles", "/tabs/by-id/id-b/net", R"({"disabled":"true"})", true, true, 200,
       R"({"net_disabled":false})", true, std::nullopt, false},
      {"unparsable body toggles", "/tabs/by-id/id-b/net", "{nope", false, true, 200, R"({"net_disabled":true})", true,
       std::nullopt, true},
      {"array body toggles", "/tabs/by-id/id-b/net", "[true]", false, true, 200, R"({"net_disabled":true})", true,
       std::nullopt, true},
      {"no bwrap: a toggle to a cut refused by the step", "/tabs/by-id/id-b/net", "", false, false, 412, no_bwrap,
       true, std::nullopt, std::nullopt},
      {"no bwrap: explicit cut refused", "/tabs/by-id/id-b/net", R"({"disabled":true})", true, false, 412, no_bwrap,
       false, std::nullopt, std::nullopt},
      {"unknown id", "/tabs/by-id/id-x/net", "", false, true, 404, R"({"error":"tab not found"})", false,
       std::nullopt, std::nullopt},
      {"empty id", "/tabs/by-id//net", "", false, true, 404, R"({"error":"tab not found"})", false, std::nullopt,
       std::nullopt},
      {"id prefix only", "/tabs/by-id/id-/net", "", false, true, 404, R"({"error":"tab not found"})", false,
       std::nullopt, std::nullopt},
  };
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    auto b = snapshot("id-b", "b");
    b.net_disabled = c.starts_cut;
    publish(state, {snapshot("id-a", "a"), b});
    state.data().with([](daemon_state::SharedStateData& d) { d.cached_tabs_body = std::make_shared<const std::string>("x"); });
    int probes = 0;
    const daemon_state::ChangeOutcome step =
        c.made ? daemon_state::ChangeOutcome{daemon_state::ChangeVerdict::kMade, {}, c.made}
               : daemon_state::ChangeOutcome{daemon_state::ChangeVerdict::kPreconditionFailed,
                                             std::string(kBwrapMissing), std::nullopt};
    const Response r = with_step(state, &daemon_state::PendingRequests::net_requests, [&](api::ResponseWriter& w) {
      route_post_net(w, state, c.path, c.body, 0, [&] {
        ++probes;
        return c.bwrap;
      });
    }, step);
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
        EXPECT_EQ(q[0].disabled, c.asked);
      } else {
        EXPECT_TRUE(q.empty());
      }
      // Looked up for explicit cuts only.
      EXPECT_EQ(probes, c.asked.value_or(false) || (!c.queued && c.status == 412) ? 1 : 0);
      // The published flag follows the live tab only: the route shows no
      // change the step has not made.
      EXPECT_EQ(d.snapshots[1].net_disabled, c.starts_cut);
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
    const Response r = with_step(state, &daemon_state::PendingRequests::net_allow_requests,
                                 [&](api::ResponseWriter& w) { route_post_net_allow(w, state, c.path, c.body); },
                                 kMade);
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
      }
      // Shown once the step has made it, never by the route.
      EXPECT_TRUE(d.snapshots[1].net_allow_presets.empty());
      EXPECT_TRUE(d.snapshots[1].net_disabled);
    });
  }
}


// What the step did with a queued change is what its client hears: a refusal
// with its reason, a tab closed first, a change dropped unapplied, a step
// that has not come to it within the bound; the tab list never shows the
// change meanwhile.
TEST(NetRoute, TheAnswerIsWhatTheStepDid) {
  using daemon_state::ChangeOutcome;
  using daemon_state::ChangeVerdict;
  const std::string refusal = "some of the tab's processes could not be ended";
  struct Case {
    const char* what;
    std::optional<ChangeOutcome> outcome;  // none: the step never comes
    bool drop;                             // the step drops the request unsettled
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"refused", ChangeOutcome{ChangeVerdict::kRefused, refusal}, false, 409,
       R"({"error":"some of the tab's processes could not be ended"})"},
      {"tab gone", ChangeOutcome{ChangeVerdict::kTabGone, "tab not found"}, false, 404,
       R"({"error":"tab not found"})"},
      {"failed", ChangeOutcome{ChangeVerdict::kFailed, "the tab could not be started"}, false, 500,
       R"({"error":"the tab could not be started"})"},
      {"the daemon stops first", ChangeOutcome{ChangeVerdict::kStopping, std::string(daemon_state::kStoppingChange)},
       false, 503, R"({"error":"the daemon is stopping; the change was not applied"})"},
      {"dropped unsettled", std::nullopt, true, 500, R"({"error":"the change could not be applied"})"},
      {"no step within the bound", std::nullopt, false, 504,
       R"({"error":"the change has not been applied yet; the tab list shows it once it is"})"},
  };
  for (const bool allow : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (allow ? " (net-allow)" : " (net)"));
      daemon_state::SharedState state;
      publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
      const auto route = [&](api::ResponseWriter& w) {
        const std::chrono::milliseconds bound = c.drop ? std::chrono::seconds(30) : std::chrono::milliseconds(200);
        if (allow) {
          route_post_net_allow(w, state, "/tabs/by-id/id-b/net-allow", R"({"presets":["cloudflare"]})", 0, bound);
        } else {
          route_post_net(w, state, "/tabs/by-id/id-b/net", R"({"disabled":true})", 0, [] { return true; }, bound);
        }
      };
      std::thread dropper;
      if (c.drop) {
        // The step takes the queue and lets the requests go unsettled.
        dropper = std::thread([&] {
          for (bool taken = false; !taken;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const daemon_state::PendingRequests r = daemon_state::take_pending_requests(state);
            taken = !r.net_requests.empty() || !r.net_allow_requests.empty();
          }
        });
      }
      const Response r = allow ? with_step(state, &daemon_state::PendingRequests::net_allow_requests, route, c.outcome)
                               : with_step(state, &daemon_state::PendingRequests::net_requests, route, c.outcome);
      if (dropper.joinable()) dropper.join();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.answer);
      state.data().with([](daemon_state::SharedStateData& d) {
        EXPECT_FALSE(d.snapshots[1].net_disabled);
        EXPECT_TRUE(d.snapshots[1].net_allow_presets.empty());
      });
    }
  }
}


// The connection hears that the change is queued as soon as it is, while
// the route still waits for its outcome: its later requests need not wait
// that long.
TEST(NetRoute, TheConnectionHearsTheChangeIsQueuedBeforeItsOutcome) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "net-allow" : "net");
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    std::atomic<bool> told{false};
    std::atomic<bool> queued_when_told{false};
    const std::function<void()> queued = [&] {
      queued_when_told = state.data().with([&](daemon_state::SharedStateData& d) {
        return allow ? !d.requests.net_allow_requests.empty() : !d.requests.net_requests.empty();
      });
      told = true;
    };
    const auto bound = std::chrono::seconds(60);
    const auto route = [&](api::ResponseWriter& w) {
      if (allow) {
        route_post_net_allow(w, state, "/tabs/by-id/id-b/net-allow", R"({"presets":["cloudflare"]})", 0, bound,
                             queued);
      } else {
        route_post_net(w, state, "/tabs/by-id/id-b/net", R"({"disabled":true})", 0, [] { return true; }, bound,
                       queued);
      }
    };
    // The step comes only once the connection was told (a safety net of
    // 10 s, not a timing check).
    const auto step = [&](daemon_state::SharedStateData& d) {
      if (allow && !d.requests.net_allow_requests.empty()) d.requests.net_allow_requests.back().promise.settle(kMade);
      if (!allow && !d.requests.net_requests.empty()) d.requests.net_requests.back().promise.settle(kMade);
    };
    api::ResponseWriter w;
    std::thread t([&] { route(w); });
    for (int i = 0; i < 1000 && !told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(told);
    EXPECT_TRUE(queued_when_told);
    state.data().with(step);
    t.join();
    EXPECT_EQ(parse(w).status, 200);
  }
}

// The routes a change's clients wait in are bounded daemon-wide and per
// connection: a change beyond either bound is answered 503 at once and not
// queued, so the other requests on the listener keep their workers.
TEST(NetRoute, WaitsBeyondTheirBoundsAreAnsweredAtOnceUnqueued) {
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  std::vector<daemon_state::ChangeWaits::Seat> held;
  for (std::size_t i = 0; i < daemon_state::kMaxWaitingChangesPerConnection; ++i) {
    held.push_back(std::move(*state.change_waits()->take(7)));
  }
  const std::string busy = R"({"error":"too many changes are waiting for the daemon; the change was not applied, try again"})";
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "net-allow" : "net");
    api::ResponseWriter w;
    if (allow) {
      route_post_net_allow(w, state, "/tabs/by-id/id-b/net-allow", "{}", 7);
    } else {
      route_post_net(w, state, "/tabs/by-id/id-b/net", R"({"disabled":false})", 7);
    }
    const Response r = parse(w);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, busy);
  }
  // Another connection still waits for its change.
  const Response r = with_step(state, &daemon_state::PendingRequests::net_requests, [&](api::ResponseWriter& w) {
    route_post_net(w, state, "/tabs/by-id/id-b/net", R"({"disabled":false})", 8);
  }, kMade);
  EXPECT_EQ(r.status, 200);
  state.data().with([](daemon_state::SharedStateData& d) {
    EXPECT_EQ(d.requests.net_requests.size(), 1u);
    EXPECT_TRUE(d.requests.net_allow_requests.empty());
  });
  EXPECT_EQ(state.change_waits()->waiting(), daemon_state::kMaxWaitingChangesPerConnection);
}

// The rebuilds queued for one tab (cuts, allowlists, SSH agents) are
// bounded until the step applies or drops them, whether or not their
// clients still wait: a client whose wait ended (504) gives its seat back at
// once, but its change keeps its place, in the queue or wherever the step
// holds it. Beyond the bound a change for that tab is answered 503 at once
// and not queued; other tabs are not held.
TEST(NetRoute, ChangesQueuedForOneTabAreBoundedUntilApplied) {
  install_test_logger();
  enum class Kind { kNet, kNetAllow, kSshAgent };
  const std::string busy =
      R"({"error":"too many changes are waiting for the daemon; the change was not applied, try again"})";
  // The client gives up at once: the change stays queued.
  const std::chrono::milliseconds gives_up{1};
  const auto post = [&](daemon_state::SharedState& state, Kind kind, const std::string& id) {
    api::ResponseWriter w;
    const std::string base = "/tabs/by-id/" + id;
    switch (kind) {
      case Kind::kNet:
        route_post_net(w, state, base + "/net", R"({"disabled":false})", 0, [] { return true; }, gives_up);
        break;
      case Kind::kNetAllow:
        route_post_net_allow(w, state, base + "/net-allow", "{}", 0, gives_up);
        break;
      case Kind::kSshAgent:
        route_post_ssh_agent(w, state, base + "/ssh-agent", "");
        break;
    }
    return parse(w);
  };
  const auto queued = [](daemon_state::SharedState& state) {
    return state.data().with([](daemon_state::SharedStateData& d) {
      std::size_t n = 0;
      daemon_state::for_each_pending(d, [&](const daemon_state::PendingRequests& batch) {
        n += batch.net_requests.size() + batch.net_allow_requests.size() + batch.ssh_agent_requests.size();
      });
      return n;
    });
  };
  const Kind kinds[] = {Kind::kNet, Kind::kNetAllow, Kind::kSshAgent};
  for (const Kind refused : kinds) {
    SCOPED_TRACE(static_cast<int>(refused));
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    for (std::size_t i = 0; i < daemon_state::kMaxQueuedChangesPerTab; ++i) {
      const Kind kind = kinds[i % 3];
      EXPECT_EQ(post(state, kind, "id-b").status, kind == Kind::kSshAgent ? 200 : 504) << i;
    }
    EXPECT_EQ(state.change_waits()->waiting(), 0u);
    EXPECT_EQ(queued(state), daemon_state::kMaxQueuedChangesPerTab);

    Response r = post(state, refused, "id-b");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, busy);
    EXPECT_EQ(queued(state), daemon_state::kMaxQueuedChangesPerTab);
    EXPECT_TRUE(logged(kNetLogTarget, "API: a change of tab 'b' was not taken: as many changes as a tab may queue "
                                      "wait for it already"));
    // Another tab's change is taken.
    EXPECT_NE(post(state, refused, "id-a").status, 503);

    // Taken by the step (waiting behind the tab's job, say), the changes
    // still hold their places; applied or dropped, they give them back.
    std::vector<daemon_state::PendingRequests> taken;
    while (queued(state) > 0) taken.push_back(daemon_state::take_pending_requests(state));
    EXPECT_EQ(post(state, refused, "id-b").status, 503);
    taken.clear();
    r = post(state, refused, "id-b");
    EXPECT_NE(r.status, 503) << r.body;
    EXPECT_EQ(queued(state), 1u);
  }
}

}  // namespace
}  // namespace quorvane::api_routes
