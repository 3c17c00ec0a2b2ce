// POST /tabs/<key>/input: raw bytes for a tab's pseudo-terminal, exactly as
// typed. The route checks the key and the lock state against the published
// snapshot, queues the bytes for the tab (by its id) and answers at once;
// the main loop writes them and checks the lock again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "api_routes/connection_bound.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kInputLogTarget = "quorvane::api::input";
inline constexpr std::string_view kInputSuffix = "/input";
inline constexpr std::string_view kTabLocked = "tab is locked";

// Refusals that a client can repeat at will, logged once per interval with
// a count (lib::warn_repeated; placeholders: bytes, tab index, cause).
inline constexpr std::string_view kInputRefusedLog = "API: refusing {} bytes of input to tab {}: {}";
inline constexpr std::string_view kInputFullKind = "input-queue-full";

// The body is moved into the queue. `connection`: the connection the request
// came in on (0: not known), whose queued requests are bounded.
void route_post_input(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
