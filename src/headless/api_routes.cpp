/*
 * Fills one route table for the API: the static file server first, then the tab, tab-setting,
 * fleet and environment route families, each bound to the daemon's shared state. The environment
 * routes get a lambda that calls global_tab_env whenever it is invoked.
 */
#include "headless/api_routes.h"

#include "api_routes/register.h"
#include "api_routes/route_env.h"
#include "api_static/serve.h"
#include "headless/tab_env.h"

namespace quorvane::headless {

void register_routes(api::RouteTable& table, const std::shared_ptr<daemon_state::SharedState>& shared,
                     const TabSettingRouteConfig& settings, box_worker::BoxWork* box_work) {
  table.set_static(&api_static::serve_static);
  api_routes::register_tab_routes(table, shared, box_work);
  api_routes::register_tab_setting_routes(table, shared, settings);
  api_routes::register_fleet_routes(table, shared);
  api_routes::register_env_routes(table, shared, [] { return global_tab_env(); });
}

}  // namespace quorvane::headless
