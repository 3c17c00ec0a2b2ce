// Fills the route table's slots of the tab routes: the tab list and usage,
// tab creation, renaming and closing, input and output, the inbox and
// outbox file routes, resource limits and the per-tab SSH agent.
#pragma once

#include <memory>

#include "api/routes.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

// The handlers keep `state` alive as long as the table holds them.
void register_tab_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state);

}  // namespace quorvane::api_routes
