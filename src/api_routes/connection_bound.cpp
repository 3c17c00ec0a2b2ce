/*
 * Turns a route's queueing outcome into its answer: 404 with the route's own text for a missing
 * tab, 503 for a full connection, and nothing written when queued.
 */
#include "api_routes/connection_bound.h"

#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

void refuse_connection_full(api::ResponseWriter& w) {
  api::write_json_error(w, 503, daemon_state::kConnectionQueueFull);
}

bool answer_unqueued(api::ResponseWriter& w, TabQueued queued, std::string_view no_tab) {
  switch (queued) {
    case TabQueued::kNoTab: api::write_json_error(w, 404, no_tab); return false;
    case TabQueued::kConnectionFull: refuse_connection_full(w); return false;
    case TabQueued::kQueued: break;
  }
  return true;
}

}  // namespace quorvane::api_routes
