// What one connection may have queued and not taken by the step is bounded
// for every route that queues a tab's request.
#include <gtest/gtest.h>

#include <functional>

#include "api_routes/route_input.h"
#include "api_routes/route_limits.h"
#include "api_routes/route_lock_meta.h"
#include "api_routes/route_rename.h"
#include "api_routes/route_resize.h"
#include "api_routes/route_schedule.h"
#include "api_routes/route_status.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_tab_props.h"
#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Beyond the bound each route answers 503 at once and queues nothing (nor
// corrects the published tab); a request of another connection is taken as
// before, and once the step has taken what waited the connection may queue
// again.
TEST(ConnectionBound, EveryRouteThatQueuesForATabRefusesBeyondIt) {
  install_test_logger();
  using Post = std::function<void(api::ResponseWriter&, daemon_state::SharedState&, std::uint64_t)>;
  struct Case {
    const char* what;
    Post post;
  };
  const Case cases[] = {
      {"rename", [](auto& w, auto& s, auto c) { route_post_rename(w, s, "/tabs/1/rename", R"({"name":"n"})", c); }},
      {"lock", [](auto& w, auto& s, auto c) { route_post_lock(w, s, "/tabs/by-id/id-b/lock", R"({"on":true})", c); }},
      {"meta", [](auto& w, auto& s, auto c) {
         route_post_meta(w, s, "/tabs/by-id/id-b/meta", R"({"key":"k","value":"v"})", c);
       }},
      {"resize", [](auto& w, auto& s, auto c) {
         route_post_resize(w, s, "/tabs/by-id/id-b/resize", R"({"cols":90,"rows":30})", c);
       }},
      {"limits", [](auto& w, auto& s, auto c) { route_post_limits(w, s, "/tabs/1/limits", R"({"tasks_max":9})", c); }},
      {"badge", [](auto& w, auto& s, auto c) { route_post_badge(w, s, "/tabs/by-id/id-b/badge", R"({"badge":"B"})", c); }},
      {"context", [](auto& w, auto& s, auto c) {
         route_post_context(w, s, "/tabs/by-id/id-b/context", R"({"context":"x"})", c);
       }},
      {"bg-color", [](auto& w, auto& s, auto c) {
         route_post_bg_color(w, s, "/tabs/by-id/id-b/bg-color", R"({"color":"#112233"})", "#000000", c);
       }},
      {"schedule", [](auto& w, auto& s, auto c) {
         route_post_schedule(w, s, "/tabs/by-id/id-b/schedule", R"({"rule":"24/7","tz":"UTC"})", c);
       }},
      {"status", [](auto& w, auto& s, auto c) {
         route_post_status(w, s, "/tabs/by-id/id-b/status", R"({"state":"thinking"})", c);
       }},
      {"close", [](auto& w, auto& s, auto c) { route_delete_tab(w, s, "/tabs/1", c); }},
  };
  const std::uint64_t flooding = 11, other = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    for (std::size_t i = 0; i < daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
      api::ResponseWriter w;
      route_post_input(w, state, "/tabs/0/input", "x", flooding);
      ASSERT_EQ(parse(w).status, 200) << i;
    }
    const std::vector<daemon_state::TabSnapshot> published =
        state.data().with([](daemon_state::SharedStateData& d) { return d.snapshots; });
    api::ResponseWriter refused;
    c.post(refused, state, flooding);
    const Response r = parse(refused);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"too many requests of this connection are waiting for the daemon; try again"})");
    state.data().with([&](daemon_state::SharedStateData& d) {
      d.requests.input_requests.clear();
      EXPECT_TRUE(d.requests.empty()) << "the refused request was queued";
      EXPECT_EQ(*d.snapshots[1].name, *published[1].name);
      EXPECT_EQ(d.snapshots[1].locked, published[1].locked);
      EXPECT_EQ(d.snapshots[1].badge, published[1].badge);
      EXPECT_EQ(d.snapshots[1].schedule, published[1].schedule);
    });

    api::ResponseWriter elsewhere;
    c.post(elsewhere, state, other);
    EXPECT_EQ(parse(elsewhere).status, 200);
    (void)daemon_state::take_pending_requests(state);
    api::ResponseWriter again;
    c.post(again, state, flooding);
    EXPECT_EQ(parse(again).status, 200);
  }
}

}  // namespace
}  // namespace quorvane::api_routes
