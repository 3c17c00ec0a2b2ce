// What one connection may have queued and not taken by the step is bounded
// for every route that queues a tab's request.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_routes/route_env.h"
#include "api_routes/route_input.h"
#include "api_routes/route_limits.h"
#include "api_routes/route_lock_meta.h"
#include "api_routes/route_rename.h"
#include "api_routes/route_resize.h"
#include "api_routes/route_schedule.h"
#include "api_routes/route_ssh_agent.h"
#include "api_routes/route_status.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_tab_props.h"
#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Each route's request for tab "b" (index 1, id "id-b") or for a tab that
// is not there ("missing").
using Post = std::function<void(api::ResponseWriter&, daemon_state::SharedState&, std::string_view tab, std::uint64_t)>;

std::string index_key(std::string_view tab) { return tab == "b" ? "1" : "9"; }
std::string id_key(std::string_view tab) { return "by-id/id-" + std::string(tab); }

struct Case {
  const char* what;
  Post post;
};

std::vector<Case> every_route() {
  return {
      {"rename", [](auto& w, auto& s, auto t, auto c) { route_post_rename(w, s, "/tabs/" + index_key(t) + "/rename", R"({"name":"n"})", c); }},
      {"lock", [](auto& w, auto& s, auto t, auto c) { route_post_lock(w, s, "/tabs/" + id_key(t) + "/lock", R"({"on":true})", c); }},
      {"meta", [](auto& w, auto& s, auto t, auto c) {
         route_post_meta(w, s, "/tabs/" + id_key(t) + "/meta", R"({"key":"k","value":"v"})", c);
       }},
      {"resize", [](auto& w, auto& s, auto t, auto c) {
         route_post_resize(w, s, "/tabs/" + id_key(t) + "/resize", R"({"cols":90,"rows":30})", c);
       }},
      {"limits", [](auto& w, auto& s, auto t, auto c) {
         route_post_limits(w, s, "/tabs/" + index_key(t) + "/limits", R"({"tasks_max":9})", c);
       }},
      {"badge", [](auto& w, auto& s, auto t, auto c) { route_post_badge(w, s, "/tabs/" + id_key(t) + "/badge", R"({"badge":"B"})", c); }},
      {"context", [](auto& w, auto& s, auto t, auto c) {
         route_post_context(w, s, "/tabs/" + id_key(t) + "/context", R"({"context":"x"})", c);
       }},
      {"bg-color", [](auto& w, auto& s, auto t, auto c) {
         route_post_bg_color(w, s, "/tabs/" + id_key(t) + "/bg-color", R"({"color":"#112233"})", "#000000", c);
       }},
      {"schedule", [](auto& w, auto& s, auto t, auto c) {
         route_post_schedule(w, s, "/tabs/" + id_key(t) + "/schedule", R"({"rule":"24/7","tz":"UTC"})", c);
       }},
      {"status", [](auto& w, auto& s, auto t, auto c) {
         route_post_status(w, s, "/tabs/" + id_key(t) + "/status", R"({"state":"thinking"})", c);
       }},
      {"env", [](auto& w, auto& s, auto t, auto c) {
         route_post_tab_env(w, s, "/tabs/" + id_key(t) + "/env", R"({"set":{"K":"v"}})", c);
       }},
      {"ssh-agent", [](auto& w, auto& s, auto t, auto c) {
         route_post_ssh_agent(w, s, "/tabs/" + id_key(t) + "/ssh-agent", R"({"enabled":false})", c);
       }},
      {"input", [](auto& w, auto& s, auto t, auto c) { route_post_input(w, s, "/tabs/" + index_key(t) + "/input", "x", c); }},
      {"close", [](auto& w, auto& s, auto t, auto c) { route_delete_tab(w, s, "/tabs/" + index_key(t), c); }},
  };
}

constexpr std::string_view kFullBody =
    R"({"error":"too many requests of this connection are waiting for the daemon; try again"})";

// Beyond the bound each route answers 503 at once and queues nothing (nor
// corrects the published tab), while a tab that is not there is still
// answered 404; a request of another connection is taken as before, and
// once the step has taken what waited the connection may queue again.
TEST(ConnectionBound, EveryRouteThatQueuesForATabRefusesBeyondIt) {
  install_test_logger();
  const std::uint64_t flooding = 11, other = 12;
  for (const Case& c : every_route()) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    // Renames of another tab fill the bound.
    for (std::size_t i = 0; i < daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
      api::ResponseWriter w;
      route_post_rename(w, state, "/tabs/0/rename", "n", flooding);
      ASSERT_EQ(parse(w).status, 200) << i;
    }
    const std::vector<daemon_state::TabSnapshot> published =
        state.data().with([](daemon_state::SharedStateData& d) { return d.snapshots; });
    api::ResponseWriter refused;
    c.post(refused, state, "b", flooding);
    const Response r = parse(refused);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kFullBody);
    api::ResponseWriter missing;
    c.post(missing, state, "missing", flooding);
    EXPECT_EQ(parse(missing).status, 404) << parse(missing).body;
    state.data().with([&](daemon_state::SharedStateData& d) {
      EXPECT_FALSE(d.tab_kinds.contains("id-b")) << "the refused request was queued";
      EXPECT_EQ(*d.snapshots[1].name, *published[1].name);
      EXPECT_EQ(d.snapshots[1].locked, published[1].locked);
      EXPECT_EQ(d.snapshots[1].badge, published[1].badge);
      EXPECT_EQ(d.snapshots[1].schedule, published[1].schedule);
    });

    api::ResponseWriter elsewhere;
    c.post(elsewhere, state, "b", other);
    EXPECT_EQ(parse(elsewhere).status, 200);
    (void)daemon_state::take_pending_requests(state);
    api::ResponseWriter again;
    c.post(again, state, "b", flooding);
    EXPECT_EQ(parse(again).status, 200);
  }
}

// What one connection has queued is bounded by its bytes too: large
// requests reach the bound long before their number does. A request alone
// always fits (its body has its own bound), and what the step took counts
// no more.
TEST(ConnectionBound, QueuedBytesAreBoundedPerConnection) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  const auto rename = [&](std::string_view index, std::size_t bytes, std::uint64_t connection) {
    api::ResponseWriter w;
    route_post_rename(w, state, "/tabs/" + std::string(index) + "/rename", std::string(bytes, 'n'), connection);
    return parse(w);
  };
  const std::uint64_t big = 21, other = 22;
  const std::size_t half = daemon_state::kMaxQueuedBytesPerConnection / 2;
  EXPECT_EQ(rename("0", half, big).status, 200);
  EXPECT_EQ(rename("1", half, big).status, 200);
  const Response r = rename("1", 1, big);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, kFullBody);
  EXPECT_EQ(rename("1", 1, other).status, 200);
  // Requests that name no tab count too: a change of the global variables,
  // a new tab (whose room is given back).
  api::ResponseWriter global;
  route_post_global_env(global, state, R"({"set":{"K":"v"}})", {}, big);
  EXPECT_EQ(parse(global).status, 503);
  api::ResponseWriter created;
  route_post_tabs(created, state, R"({"cwd":"inherit"})", big);
  EXPECT_EQ(parse(created).status, 503);
  EXPECT_EQ(state.creation_reservations()->held(), 0u);
  (void)daemon_state::take_pending_requests(state);
  EXPECT_EQ(rename("1", daemon_state::kMaxQueuedBytesPerConnection + 1, big).status, 200);
  EXPECT_EQ(rename("0", 1, big).status, 503);
}

// A tab's change asked after a kind the step applies later closes the batch
// early; the step takes the batches one at a time, and each gives back what
// it counted as it is taken, while what waits in the later ones still
// counts.
TEST(ConnectionBound, EachBatchGivesBackWhatItCountedAsItIsTaken) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  const auto rename = [&](std::size_t bytes) {
    api::ResponseWriter w;
    route_post_rename(w, state, "/tabs/0/rename", std::string(bytes, 'n'), 31);
    return parse(w).status;
  };
  const auto lock = [&] {
    api::ResponseWriter w;
    route_post_lock(w, state, "/tabs/by-id/id-a/lock", R"({"on":true})", 31);
    return parse(w).status;
  };
  const std::size_t most = daemon_state::kMaxQueuedBytesPerConnection;
  ASSERT_EQ(rename(most / 2), 200);
  ASSERT_EQ(lock(), 200);  // applied before renames: it starts a batch of its own
  ASSERT_EQ(rename(most / 2), 503);
  EXPECT_EQ(daemon_state::take_pending_requests(state).rename_requests.size(), 1u);
  EXPECT_EQ(rename(most / 2), 200) << "the taken rename still counts";
  EXPECT_EQ(rename(most / 2), 503) << "what waits in the later batch stopped counting";
  EXPECT_EQ(daemon_state::take_pending_requests(state).lock_requests.size(), 1u);
  EXPECT_EQ(rename(most / 2), 200);
}

}  // namespace
}  // namespace quorvane::api_routes
