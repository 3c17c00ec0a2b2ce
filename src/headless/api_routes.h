// Where the API's route handlers are bound to the daemon's shared state.
// The start-up calls register_routes() once, before the listeners start;
// every route family adds its slots here. A slot left empty answers 501.
#pragma once

#include <memory>

#include "api/routes.h"
#include "api_routes/register.h"
#include "daemon_state/shared_state.h"
#include "box_worker/box_work.h"

namespace quorvane::headless {

using api_routes::TabSettingRouteConfig;

// `box_work`: where the file routes have a tab's folder worked on (null:
// every folder counts as not answering).
void register_routes(api::RouteTable& table, const std::shared_ptr<daemon_state::SharedState>& shared,
                     const TabSettingRouteConfig& settings, box_worker::BoxWork* box_work = nullptr);

}  // namespace quorvane::headless
