// Fills the route table's slots: the tab routes (tab list and usage, tab
// creation, renaming and closing, input and output), the inbox and outbox
// file routes, resource limits, the per-tab SSH agent, the agent routes and
// the fleet routes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/routes.h"
#include "daemon_state/shared_state.h"
#include "box_worker/box_work.h"

namespace quorvane::api_routes {

// The handlers keep `state` alive as long as the table holds them. The file
// routes work on a tab's folder through `work` (null: every folder counts as
// not answering), which must outlive the table.
void register_tab_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state,
                         box_worker::BoxWork* work = nullptr);

// What the per-tab setting routes need of the daemon's start-up: where a
// master-token reset writes api.token (<state root>/quorvane), and the
// colour of a tab with neither its own nor a folder style's.
struct TabSettingRouteConfig {
  std::filesystem::path token_dir;
  std::string default_bg_color;
};

// The routes that change one tab's settings (resize, schedule, lock, meta,
// badge, context, bg-color), claude-only, and the two token routes.
void register_tab_setting_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state,
                                 TabSettingRouteConfig config);

// Fills the slots of the routes over the fleet's own stores: the blackboard,
// the daemon's lease store (POST /claims, POST /claims/release) and the
// fleet graph, which also reads the tab list of `state`.
void register_fleet_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state);

}  // namespace quorvane::api_routes
