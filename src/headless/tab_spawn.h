// Starting a tab's program: SSH agent, launch line, firewall table and DNS
// client, wrapper, the program on a new pseudo-terminal, its control group,
// and the start-up text. The tab record around it is built by spawn_tab().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "headless/isolation.h"
#include "headless/log_sink.h"
#include "headless/tab.h"
#include "headless/tab_env.h"
#include "headless/tab_launch.h"
#include "headless/net_allow.h"
#include "model/tab_settings.h"
#include "lib/process.h"
#include "lib/unique_fd.h"
#include "model/tab_schedule.h"

namespace quorvane::headless {

// Pixel size of one cell reported to programs.
inline constexpr std::uint16_t kCellWidthPx = 9;
inline constexpr std::uint16_t kCellHeightPx = 18;

// Everything a tab is spawned from (the record keeps these under the same names).
struct TabSpawnInputs {
  std::string id;
  std::string name;
  std::optional<std::string> cwd;
  bool colors_enabled = true;
  EnvMap env;  // from tab_base_env() plus the caller's additions
  double uptime_secs = 0;
  double energy_wh = 0;
  std::uint32_t output_crc = 0;
  std::optional<std::string> output;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> agent_kind;
  std::optional<bool> agent_plan_mode;
  OrderedEnv tab_env;
  std::string share_token_rw;
  std::string share_token_ro;
  bool locked = false;
  std::optional<model::TabSchedule> schedule;
  std::optional<std::string> bg_color;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool net_disabled = false;
  NetAllowSettings allowlist;
  std::optional<model::SshAgentConfig> ssh_agent;
};

// The process-wide settings and services spawning reads.
struct SpawnContext {
  bool read_only_mode = false;
  ClearEnvSettings clear_env;
  // The daemon's control-group root directory, when per-tab groups are on.
  std::optional<std::string> cgroup_root;
  IsolationServices* isolation = nullptr;  // required
  AgentLaunchServices* agents = nullptr;   // none: no tracing, no frame timing
  LogSink log = daemon_log_sink;
  // Seam for the shell choice (default: the file exists).
  std::function<bool(const std::string&)> shell_exists;
  // Seam for starting the program (default: lib::spawn_process).
  std::function<lib::Result<pid_t>(const lib::SpawnRequest&)> spawner;
  // Whether trace-level records are wanted (tested before one is built);
  // default: asks the process's logger.
  std::function<bool()> trace_enabled;
};

// A started program, before its terminal and reader exist.
struct LaunchedProgram {
  pid_t child_pid = -1;
  lib::UniqueFd pty_master;
  lib::WinSize size;
  ProgramLine line;    // the program and arguments run (wrappers included)
  bool clear_env = false;
  EnvMap env;          // the environment given (whole when clear_env)
  std::optional<ResolverHandle> resolver;
  std::optional<std::string> startup_text;
  std::optional<std::string> agent_session_id;  // after validation
};

inline constexpr std::string_view kSpawnFailedFormat = "headless: pty spawn failed for '{}': {}";
inline constexpr std::string_view kResolverFailedFormat = "net_resolver: spawn failed for '{}': {}";

// Allowlists that cannot be enforced in full (placeholders: tab id, reason).
inline constexpr std::string_view kNetNftLogTarget = "quorvane::net_nft";
inline constexpr std::string_view kDomainNotEnforceableFormat =
    "net_nft: domain allowlist of tab {} not enforceable ({}); only its address ranges are allowed";
inline constexpr std::string_view kAllowlistNotEnforcedFormat = "net_nft: allowlist of tab {} not enforced: {}";
inline constexpr std::string_view kNoAmbientCaps = "no ambient capabilities";
inline constexpr std::string_view kDomainTableRefused = "nft refused its domain table";
inline constexpr std::string_view kRangeTableRefused = "nft could not load its range table";
inline constexpr std::string_view kNoControlGroup = "no control group for the tab";

// Steps up to the running program and its start-up text. On failure it logs
// "headless: pty spawn failed for '<name>': <error>" and releases what it
// acquired for this spawn alone (descriptors, the child, the DNS client, the
// SSH agent it started); firewall tables and the control-group leaf are keyed
// by the tab id, which a respawn shares with the live tab, and stay.
std::optional<LaunchedProgram> launch_tab_program(TabSpawnInputs& in, const SpawnContext& ctx);

// Turns tab settings into a live tab: the program (launch_tab_program), its
// terminal with 10,000 lines of scrollback, a 4 MiB output store and the
// "PTY reader" thread. None when the program could not be started (logged)
// or the event loop could not be made.
std::optional<Tab> spawn_tab(TabSpawnInputs in, const SpawnContext& ctx);

}  // namespace quorvane::headless
