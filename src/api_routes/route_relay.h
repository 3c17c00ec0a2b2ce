// GET /relay-config, POST /relay-config and POST /relay-mode: show the live
// relay settings and queue changes for the main loop (which applies them at
// its next request step; the routes do not wake it).
#pragma once

#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kProvideOnBool = "provide {\"on\": true|false}";
inline constexpr std::string_view kRelayConfigQueuedBody = "{\"queued\":\"relay-config\"}";
inline constexpr std::string_view kRelayModeQueuedBody = "{\"queued\":\"relay-mode\"}";

// {"egress":…,"mode":…,"target":<url>|null}: never the token or endpoint id.
void route_relay_config_get(api::ResponseWriter& w);
// Any valid JSON is queued; "endpoint" counts only as a string and "egress"
// only as a boolean.
void route_relay_config_set(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body);
// Needs {"on": true|false}.
void route_relay_mode_set(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body);

}  // namespace quorvane::api_routes
