// Where the API's route handlers are bound to the daemon's shared state.
// The start-up calls register_routes() once, before the listeners start;
// every route family adds its slots here. A slot left empty answers 501.
#pragma once

#include <memory>

#include "api/routes.h"
#include "api_routes/register.h"
#include "daemon_state/shared_state.h"
#include "lib/folder_look.h"

namespace quorvane::headless {

using api_routes::TabSettingRouteConfig;

// `folders`: what looks into a tab's folder before the file routes open it
// (null: no look).
void register_routes(api::RouteTable& table, const std::shared_ptr<daemon_state::SharedState>& shared,
                     const TabSettingRouteConfig& settings, lib::FolderLooks* folders = nullptr);

}  // namespace quorvane::headless
