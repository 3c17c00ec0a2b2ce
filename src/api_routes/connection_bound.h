// What one connection may have queued for the main loop and not taken yet
// is bounded (daemon_state::kMaxQueuedRequestsPerConnection and
// kMaxQueuedBytesPerConnection). A route resolves its tab first, then asks
// daemon_state::queue_counted for the queue with its connection and the
// bytes it was sent; none means the connection is full, which the route
// answers with refuse_connection_full.
#pragma once

#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

// 503 with daemon_state::kConnectionQueueFull (the refusal was logged where
// it was decided).
void refuse_connection_full(api::ResponseWriter& w);

// What a route that queues one request for a tab found under the lock.
enum class TabQueued { kQueued, kNoTab, kConnectionFull };

// Answers a request that was not queued (404 `no_tab` for a tab that is
// not there, the refusal for a full connection); true when it was queued
// and the route answers it.
bool answer_unqueued(api::ResponseWriter& w, TabQueued queued, std::string_view no_tab);

}  // namespace quorvane::api_routes
