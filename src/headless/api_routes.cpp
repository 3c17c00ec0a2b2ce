#include "headless/api_routes.h"

#include "api_routes/register.h"

namespace quorvane::headless {

void register_routes(api::RouteTable& table, const std::shared_ptr<daemon_state::SharedState>& shared) {
  api_routes::register_tab_routes(table, shared);
  api_routes::register_fleet_routes(table);
}

}  // namespace quorvane::headless
