// The coding-agent session running in a tab: which session it is, its
// conversation read from the transcript, and a prompt sent over the agent's
// socket. The routes never touch the main loop: they copy the tab's shell
// process id under the lock and do the process, file and socket work after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/transcript_messages.h"
#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kVexletSuffix = "/vexlet";
inline constexpr std::string_view kVexletMessagesSuffix = "/vexlet/messages";
inline constexpr std::string_view kVexletMessageSuffix = "/vexlet/message";
inline constexpr std::string_view kNoAgentSession = "no agent session under this tab";
inline constexpr std::string_view kMissingTextField = "missing `text` field";
inline constexpr std::string_view kAgentSocketErrorPrefix = "agent socket: ";
inline constexpr std::string_view kAgentSocketExtension = "sock";

// The messages as the messages route writes them (compact, members in byte order).
std::string transcript_messages_json(const std::vector<agent_probe::TranscriptMessage>& messages);

void route_get_vexlet(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path);
void route_get_vexlet_messages(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                               std::optional<std::uint64_t> since);
void route_post_vexlet_message(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                               std::string_view body);

}  // namespace quorvane::api_routes
