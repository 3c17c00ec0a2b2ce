/*
 * Builds the program, arguments and environment a tab's shell starts with. agent_launch_args turns
 * an agent kind and session id into the shell arguments "-i -c" and a script that clears the
 * screen and execs the resume command, optionally under a tracer and with frame-timing variables.
 * choose_shell picks bash when it exists, else sh. compose_launch_line joins the shell, those
 * arguments and an environment. Without a cleared environment, the terminal variables come first
 * and the caller's override them. With one, only allowlisted daemon variables are kept, then the
 * default PATH, terminal variables, clear.vars and the caller's variables follow, each later
 * source winning.
 */
#include "headless/tab_launch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "lib/shell_quote.h"
#include "lib/utf8.h"

namespace quorvane::headless {
namespace {

// Any stat failure, including a permission error on a parent directory, counts as absent.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> getenv_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Accepts 1 to 128 characters from letters, digits and ". _ : -": "ab:1-2" passes, "a b" fails at
// the space.
bool valid_agent_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Unknown kinds yield none, and "brain" ignores both session_id and plan. For example, ("vexlet",
// "s1", true) gives "vexlet-agent --resume s1 --plan".
std::optional<std::string> agent_resume_command(std::string_view kind, std::string_view session_id, bool plan) {
  if (kind == "claude") return "claude --resume " + std::string(session_id);
  if (kind == "vexlet") return "vexlet-agent --resume " + std::string(session_id) + (plan ? " --plan" : "");
  if (kind == "brain") return std::string("quorvane-headless brain");
  return std::nullopt;
}

std::optional<std::vector<std::string>> agent_launch_args(std::string_view kind, std::string_view session_id,
                                                          bool plan, const std::optional<std::string>& exec_name,
                                                          AgentLaunchServices& agents) {
  std::optional<std::string> resume = agent_resume_command(kind, session_id, plan);
  if (!resume) return std::nullopt;

  std::string core = *resume;
  // With a tracer, the core becomes the quoted tracer, " -f -c -o ", the quoted trace file, then
  // the resume command.
  if (std::optional<std::string> tracer = agents.agent_trace_wrap()) {
    const std::string trace_file = lib::utf8_lossy(agents.agent_trace_path(kind, session_id));
    core = lib::shell_quote(*tracer) + " -f -c -o " + lib::shell_quote(trace_file) + " " + *resume;
  }
  // exec replaces the shell with the agent, and "-a" sets the agent's argv[0] to exec_name.
  std::string run = exec_name ? "exec -a " + lib::shell_quote(*exec_name) + " " + core : "exec " + core;
  if (agents.frame_timing_enabled()) {
    const std::string frames_file = lib::utf8_lossy(agents.agent_frames_path(kind, session_id));
    run = "CLAUDE_CODE_FRAME_TIMING_LOG=" + lib::shell_quote(frames_file) + " CLAUDE_CODE_DEBUG_REPAINTS=1 " + run;
  }
  std::string script(kClearScreenPrefix);
  script += run;
  return std::vector<std::string>{"-i", "-c", std::move(script)};
}

// Only the last path component counts: "/usr/bin/zsh" and "bash" are bash-like, "/bin/sh" is not.
bool shell_is_bash_like(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "bash" || last == "zsh";
}

ShellChoice choose_shell(const std::function<bool(const std::string&)>& exists) {
  const std::string bash(kBashPath);
  // A given `exists` callback replaces the stat check.
  const bool have_bash = exists ? exists(bash) : path_exists(bash);
  ShellChoice c;
  c.path = have_bash ? bash : std::string(kShPath);
  c.bash_like = shell_is_bash_like(c.path);
  return c;
}

LaunchLine compose_launch_line(const ShellChoice& shell, std::optional<std::vector<std::string>> agent_args,
                               const EnvMap& caller_env, bool colors_enabled, const ClearEnvSettings& clear) {
  LaunchLine line;
  line.program = shell.path;
  if (agent_args) line.args = std::move(*agent_args);

  if (!clear.enabled) {
    line.env = terminal_env(colors_enabled);
    // The caller's variables go in last, so they can override TERM, COLORTERM or the telemetry
    // variables.
    env_map_extend(line.env, caller_env);
    return line;
  }

  // Cleared environment: only these variables reach the program.
  EnvMap env;
  for (std::string_view name : kClearEnvAllowlist) {
    const std::string key(name);
    std::optional<std::string> v = clear.daemon_var ? clear.daemon_var(key) : getenv_var(key);
    // Values that are unset, empty or not valid UTF-8 are skipped.
    if (v && !v->empty() && lib::is_valid_utf8(*v)) env.insert_or_assign(key, *v);
  }
  // PATH falls back to kDefaultPath only when the daemon supplied no usable value.
  if (env.find("PATH") == env.end()) env.insert_or_assign("PATH", std::string(kDefaultPath));
  env_map_extend(env, terminal_env(colors_enabled));  // TERM, COLORTERM, then telemetry
  env_map_extend(env, clear.vars);
  env_map_extend(env, caller_env);
  line.env = std::move(env);
  line.clear_env = true;
  return line;
}

}  // namespace quorvane::headless
