// A tab's launch line: the shell, the agent resume command and arguments,
// and the program, arguments and environment composed from them before the
// isolation wrappers are put around it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/tab_env.h"

namespace quorvane::headless {

inline constexpr std::string_view kBashPath = "/bin/bash";
inline constexpr std::string_view kShPath = "/bin/sh";
inline constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view kClearScreenPrefix = "printf '\\033[3J\\033[H\\033[2J'; ";

// Daemon variables that pass into a cleared environment, in this order.
inline constexpr std::string_view kClearEnvAllowlist[] = {"PATH", "HOME",   "USER",     "LOGNAME", "SHELL",
                                                          "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "TZ"};

// Session ids are pasted into shell command lines: only [A-Za-z0-9._:-]{1,128}.
bool valid_agent_session_id(std::string_view id);

// The command that resumes an agent session, by kind; none for unknown kinds.
std::optional<std::string> agent_resume_command(std::string_view kind, std::string_view session_id, bool plan);

// What the agent launch needs of agent integration.
class AgentLaunchServices {
 public:
  virtual ~AgentLaunchServices() = default;
  // Full path of the tracing program when agent tracing is on and it is found.
  virtual std::optional<std::string> agent_trace_wrap() = 0;
  // Whether the frame-timing flag is on.
  virtual bool frame_timing_enabled() = 0;
  virtual std::string agent_trace_path(std::string_view kind, std::string_view session_id) = 0;
  virtual std::string agent_frames_path(std::string_view kind, std::string_view session_id) = 0;
};

// No tracing, no frame timing.
class PlainAgentLaunch final : public AgentLaunchServices {
 public:
  std::optional<std::string> agent_trace_wrap() override { return std::nullopt; }
  bool frame_timing_enabled() override { return false; }
  std::string agent_trace_path(std::string_view, std::string_view) override { return {}; }
  std::string agent_frames_path(std::string_view, std::string_view) override { return {}; }
};

// The shell's arguments that replace it with the agent's resume command on a
// clean screen: "-i", "-c", script. None for kinds without a resume command.
std::optional<std::vector<std::string>> agent_launch_args(std::string_view kind, std::string_view session_id,
                                                          bool plan, const std::optional<std::string>& exec_name,
                                                          AgentLaunchServices& agents);

struct ShellChoice {
  std::string path;
  bool bash_like = false;
};
// /bin/bash when it exists (links followed), else /bin/sh. `exists` is a seam.
ShellChoice choose_shell(const std::function<bool(const std::string&)>& exists = {});
// The last path component is "bash" or "zsh".
bool shell_is_bash_like(std::string_view path);

// Cleared-environment settings, fixed at daemon start.
struct ClearEnvSettings {
  bool enabled = false;
  EnvMap vars;  // the clear_env_vars preference
  // Reads a daemon variable; a seam for tests (default: getenv).
  std::function<std::optional<std::string>(const std::string&)> daemon_var;
};

// The finished launch line. With `clear_env` the program's environment is
// exactly `env`; otherwise `env` is applied over the daemon's environment.
struct LaunchLine {
  std::string program;
  std::vector<std::string> args;
  EnvMap env;
  bool clear_env = false;
};

// Composes the launch line from the caller's map (lowest to highest:
// global, per-tab, fixed tab variables, relay, caller additions, SSH agent
// socket). The cleared environment is handed over as the program's whole
// environment, never as command-line words.
LaunchLine compose_launch_line(const ShellChoice& shell, std::optional<std::vector<std::string>> agent_args,
                               const EnvMap& caller_env, bool colors_enabled, const ClearEnvSettings& clear);

}  // namespace quorvane::headless
