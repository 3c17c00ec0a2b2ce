// A shared state with published tabs, for the stream's tests.
#pragma once

#include <memory>
#include <string>

#include "daemon_state/shared_state.h"
#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws::testing {

// Builds a published tab whose share tokens default to the ones the tests present as credentials.
// Its output ring has the tab capacity, and the tab is 80 by 24.
inline daemon_state::TabSnapshot make_tab(const std::string& id, const std::string& rw = "rw-token",
                                      const std::string& ro = "ro-token") {
  daemon_state::TabSnapshot s;
  s.id = daemon_state::make_shared_text(id);
  s.name = daemon_state::make_shared_text("Terminal " + id);
  s.share_token_rw = daemon_state::make_shared_text(rw);
  s.share_token_ro = daemon_state::make_shared_text(ro);
  s.color = daemon_state::make_shared_text("#002451");
  s.output = pty_ring::make_shared_ring(pty_ring::kTabRingCapacity);
  s.cols = 80;
  s.rows = 24;
  return s;
}

inline std::shared_ptr<daemon_state::SharedState> make_shared(std::initializer_list<daemon_state::TabSnapshot> tabs,
                                                          const std::string& master = "master-token") {
  auto shared = std::make_shared<daemon_state::SharedState>();
  shared->data().with([&](daemon_state::SharedStateData& d) {
    // Snapshots keep the given order, so snapshots[1] is the second tab passed in, and the master
    // token defaults to the one the tests use.
    d.snapshots.assign(tabs.begin(), tabs.end());
    d.master_token = master;
  });
  return shared;
}

}  // namespace quorvane::api_ws::testing
