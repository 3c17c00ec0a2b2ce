// The agent launch services of the daemon: the instrumentation flags decide,
// at every agent tab spawn, whether the agent runs under the syscall tracer
// and with frame timing, and where those recordings go.
#pragma once

#include "headless/tab_launch.h"

namespace quorvane::headless {

class FlagAgentLaunch final : public AgentLaunchServices {
 public:
  std::optional<std::string> agent_trace_wrap() override;
  bool frame_timing_enabled() override;
  std::string agent_trace_path(std::string_view kind, std::string_view session_id) override;
  std::string agent_frames_path(std::string_view kind, std::string_view session_id) override;
};

}  // namespace quorvane::headless
