// What one connection may have queued for the main loop and not taken yet
// is bounded (daemon_state::kMaxQueuedRequestsPerConnection): a route checks
// connection_may_queue under the record's lock, passes its connection to
// queue_for, and answers a request beyond the bound with this refusal.
#pragma once

#include <string_view>

#include "api/writers.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kQueueLogTarget = "quorvane::api::queue";
// The kind under which such refusals are counted in the log.
inline constexpr std::string_view kConnectionFullKind = "connection-queue-full";
// Logged once per interval with a count (placeholder: the cause).
inline constexpr std::string_view kConnectionFullLog = "API: refusing a request: {}";

// 503 with daemon_state::kConnectionQueueFull; the refusal is logged once
// per interval with a count, as a client can repeat it at will.
void refuse_connection_full(api::ResponseWriter& w);

}  // namespace quorvane::api_routes
