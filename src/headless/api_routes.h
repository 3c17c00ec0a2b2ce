// Where the API's route handlers are bound to the daemon's shared state.
// The start-up calls register_routes() once, before the listeners start;
// every route family adds its slots here. A slot left empty answers 501.
#pragma once

#include <memory>

#include "api/routes.h"
#include "daemon_state/shared_state.h"

namespace quorvane::headless {

void register_routes(api::RouteTable& table, const std::shared_ptr<daemon_state::SharedState>& shared);

}  // namespace quorvane::headless
