// GET /fleet: who is working on what, and where, as one graph joined from
// the tab list, the board's tasks, the live leases, this host's origin and
// the federation directory. Changes nothing.
#pragma once

#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "fleet/leases.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kEmptyGraphBody = "{\"nodes\":[],\"edges\":[]}";
inline constexpr std::string_view kAllowAnyOriginLine = "Access-Control-Allow-Origin: *\r\n";

// Always 200 with the compact graph; loopback callers also get the
// Access-Control-Allow-Origin line.
void route_get_fleet(api::ResponseWriter& w, daemon_state::SharedState& state, fleet::LeaseStore& store,
                     bool loopback);

}  // namespace quorvane::api_routes
