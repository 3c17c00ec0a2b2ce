/*
 * Implements AgentLaunchServices by forwarding to the agents flag helpers, with trace and frame
 * recording paths rooted in the state directory.
 */
#include "headless/agent_flags_launch.h"

#include "agents/flags.h"
#include "lib/paths.h"

namespace quorvane::headless {

std::optional<std::string> FlagAgentLaunch::agent_trace_wrap() { return agents::agent_trace_wrap(); }

// Frame timing stays off unless the flag is set; false is the default.
bool FlagAgentLaunch::frame_timing_enabled() { return agents::agent_flag_enabled(agents::kFrameTimingEnv, false); }

std::string FlagAgentLaunch::agent_trace_path(std::string_view kind, std::string_view session_id) {
  return agents::agent_trace_path(lib::state_dir(), kind, session_id).string();
}

std::string FlagAgentLaunch::agent_frames_path(std::string_view kind, std::string_view session_id) {
  return agents::agent_frames_path(lib::state_dir(), kind, session_id).string();
}

}  // namespace quorvane::headless
