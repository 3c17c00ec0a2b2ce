// POST /master-token/reset and POST /tabs/rotate-tokens: revoking the
// daemon's credentials without a restart. A reset makes a new master token
// durable in api.token first and only then makes it the one the router and
// the WebSocket upgrade accept; rotate-tokens empties every tab's share
// tokens in the published snapshots at once and queues the same for the live
// tabs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kTokenFileName = "api.token";
inline constexpr std::string_view kPersistTokenFailed = "could not persist token: {}";

// `token_dir` is <state root>/quorvane. The token is never logged.
void route_post_master_token_reset(api::ResponseWriter& w, daemon_state::SharedState& state,
                                   const std::filesystem::path& token_dir);
// Counts as one request of `connection` (503 when it has as many queued as
// it may).
void route_post_rotate_tokens(api::ResponseWriter& w, daemon_state::SharedState& state,
                              std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
