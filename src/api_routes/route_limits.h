// POST /limits/default and POST /tabs/<key>/limits: resource caps for every
// tab (the defaults) or one tab. The body is checked, the request recorded
// (the defaults in their single slot, a tab's caps on the limits queue, by
// the tab's id) and answered at once; the main loop rewrites the control
// groups in its next step.
#pragma once

#include <cstdint>

#include "api_routes/route_texts.h"
#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/requests.h"
#include "daemon_state/shared_state.h"
#include "lib/result.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kLimitsSuffix = "/limits";
inline constexpr std::string_view kQueuedLimitsBody = "{\"queued\":\"limits\"}";
inline constexpr std::string_view kQueuedDefaultLimitsBody = "{\"queued\":\"default-limits\"}";
inline constexpr std::string_view kNothingToLimit = "provide memory_max / cpu_quota_percent / tasks_max, or clear:true";
inline constexpr std::string_view kBadMemoryMax = "memory_max must be a byte count or K/M/G/T value (e.g. \"8G\")";

// The checked body of both routes, or the 400 message. Members of another
// JSON type, negative numbers, numbers with a fraction and (for the CPU
// quota) numbers beyond 32 bits count as absent.
lib::Result<daemon_state::LimitsPatch> parse_limits_body(std::string_view body);

void route_post_default_limits(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body);
void route_post_limits(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
