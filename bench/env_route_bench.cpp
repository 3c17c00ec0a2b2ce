// The per-tab env route with 10, 10,000 and 100,000 changes of the tab
// already queued and not taken: what one more request costs under the
// shared lock. The changes name a few variables over and over, as a script
// that sets the same ones in a loop does; the figure should not grow with
// the number queued.
#include <chrono>
#include <cstdio>
#include <string>

#include "api_routes/route_env.h"

using namespace quorvane;

namespace {

daemon_state::TabSnapshot tab() {
  daemon_state::TabSnapshot s;
  s.id = daemon_state::make_shared_text("00000000-0000-4000-8000-000000000001");
  s.name = daemon_state::make_shared_text("Terminal 1");
  return s;
}

void post(daemon_state::SharedState& state, int i) {
  api::ResponseWriter w;
  const std::string body = R"({"set":{"K)" + std::to_string(i % 8) + R"(":")" + std::to_string(i) + R"("}})";
  api_routes::route_post_tab_env(w, state, "/tabs/0/env", body);
}

}  // namespace

int main() {
  for (const int queued : {10, 10'000, 100'000}) {
    daemon_state::SharedState state;
    state.data().with([](daemon_state::SharedStateData& d) { d.snapshots.push_back(tab()); });
    for (int i = 0; i < queued; ++i) post(state, i);
    constexpr int kMore = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMore; ++i) post(state, queued + i);
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("per-tab env change with %6d queued: %.2f us a request\n", queued,
                std::chrono::duration<double, std::micro>(t1 - t0).count() / kMore);
  }
  return 0;
}
