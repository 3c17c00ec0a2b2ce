// The user environment variables of tabs: POST/GET /env for the global map
// every tab receives, POST/GET /tabs/<key>/env for one tab's own map. The
// POST routes check the body and queue one EnvRequest (applied in the main
// loop's next step, reaching shells only when they are next spawned); the
// GET routes answer the map with its values masked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes.h"
#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "lib/result.h"

namespace quorvane::api_routes {

using EnvMap = std::map<std::string, std::string>;

inline constexpr std::string_view kQueuedEnvBody = "{\"queued\":\"env\"}";
inline constexpr std::string_view kEnvSuffix = "/env";
inline constexpr std::string_view kMaskedEnvValue = "******";

// The body of an environment change: the string members of `set` and the
// string elements of `unset` (in order); anything else counts as empty.
struct EnvUpdate {
  EnvMap set;
  std::vector<std::string> unset;
};

// Values shown as they are: "0", "1", and "true"/"false" in any ASCII case;
// every other value (the empty one too) becomes "******".
EnvMap env_map_entries(const EnvMap& env);

// The update, or "invalid JSON body: {reader's message}".
lib::Result<EnvUpdate> parse_env_update(std::string_view body);

// Reads a copy of the global map (the daemon hands in its own).
using GlobalEnvReader = std::function<EnvMap()>;

// A change that would leave a map no program could be started with (see
// lib/env_limits.h; counted with the changes already queued for the same
// map) is answered 400 and not queued. `read_global` gives the global map
// (none: empty).
// Each queued change counts in what its connection may queue (503 beyond
// it), once the tab is known.
void route_post_global_env(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body,
                           const GlobalEnvReader& read_global = {}, std::uint64_t connection = 0);
void route_get_global_env(api::ResponseWriter& w, const GlobalEnvReader& read_global);
void route_post_tab_env(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                        std::string_view body, std::uint64_t connection = 0);
void route_get_tab_env(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path);

// Fills the four slots; the handlers keep `state` alive.
void register_env_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state,
                         GlobalEnvReader read_global);

}  // namespace quorvane::api_routes
