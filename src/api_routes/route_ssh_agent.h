// POST /tabs/by-id/<id>/ssh-agent: switches a tab's own SSH agent on (with
// an optional key file to load) or off. The request is queued by the tab's
// id and answered at once; the main loop stops the running agent and
// respawns the tab, whose spawn starts the new one. The snapshot is not
// changed. A rebuild counts among the tab's queued changes until it is
// applied; beyond their bound the request is answered 503 and not queued.
#pragma once

#include <optional>
#include <string_view>

#include "api_routes/route_texts.h"
#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "model/tab_settings.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kSshAgentSuffix = "/ssh-agent";

// The setting a body asks for: none when it is not JSON (an empty body is
// an object without members). Inside the outer optional, none means off.
std::optional<std::optional<model::SshAgentConfig>> parse_ssh_agent_body(std::string_view body);

void route_post_ssh_agent(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                          std::string_view body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
