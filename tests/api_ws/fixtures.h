// A shared state with published tabs, for the stream's tests.
#pragma once

#include <memory>
#include <string>

#include "headless/shared_state.h"
#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws::testing {

inline headless::TabSnapshot make_tab(const std::string& id, const std::string& rw = "rw-token",
                                      const std::string& ro = "ro-token") {
  headless::TabSnapshot s;
  s.id = headless::make_shared_text(id);
  s.name = headless::make_shared_text("Terminal " + id);
  s.share_token_rw = headless::make_shared_text(rw);
  s.share_token_ro = headless::make_shared_text(ro);
  s.color = headless::make_shared_text("#002451");
  s.output = pty_ring::make_shared_ring(pty_ring::kTabRingCapacity);
  s.cols = 80;
  s.rows = 24;
  return s;
}

inline std::shared_ptr<headless::SharedState> make_shared(std::initializer_list<headless::TabSnapshot> tabs,
                                                          const std::string& master = "master-token") {
  auto shared = std::make_shared<headless::SharedState>();
  shared->data().with([&](headless::SharedStateData& d) {
    d.snapshots.assign(tabs.begin(), tabs.end());
    d.master_token = master;
  });
  return shared;
}

}  // namespace quorvane::api_ws::testing
