// Starting a tab's program: SSH agent, launch line, firewall table and DNS
// client, wrapper, the program on a new pseudo-terminal below a reaper of its
// own, its control group, and the start-up text. The tab record around it is
// built by spawn_tab().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "headless/isolation.h"
#include "headless/log_sink.h"
#include "headless/net_allow.h"
#include "headless/tab.h"
#include "headless/tab_env.h"
#include "headless/tab_groups.h"
#include "headless/tab_launch.h"
#include "lib/folder_look.h"
#include "lib/process.h"
#include "lib/unique_fd.h"
#include "model/saved_state.h"

namespace quorvane::headless {

// Pixel size of one cell reported to programs.
inline constexpr std::uint16_t kCellWidthPx = 9;
inline constexpr std::uint16_t kCellHeightPx = 18;

// Everything a tab is spawned from: its saved record (a new tab's comes from
// new_tab_state(), a restored tab's from tabs.json), the text it carries and
// what the spawner adds.
struct TabSpawnInputs {
  model::TabState state;  // its `output` is not read: the text comes as `carried`
  // Shown on the tab's first activation (carried_text.h): a rebuilt tab's
  // old text, or a restored tab's saved text, read later.
  CarriedText carried;
  EnvMap env;  // from tab_base_env() plus the caller's additions
  std::uint32_t output_crc = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // A tab rebuilt in place goes on in its own output store; none: a new one.
  pty_ring::PtyRingHandle ring;
  // Set by a caller that starts many tabs at once: a tab that gets only a
  // metering table (it is neither cut nor held to an allowlist) hands its
  // leaf here instead of loading the table itself, once its program runs
  // inside the leaf (never for one started outside it), and the caller loads
  // the tables of many tabs in one go. Confining tables are always loaded
  // before the program starts.
  std::function<void(const std::string& cgroup)> defer_metering;
  // Set by a caller that loaded this tab's confining table beforehand, with
  // other tabs' in one go (confining_tables.h): the spawn loads a table of
  // that kind no more, and one that did not load takes the fallback of a
  // refused load.
  std::optional<PreloadedTable> preloaded_table;
  // Set by a caller that looked into the working directory beforehand, off
  // the main loop (lib/folder_look.h): the spawn looks no more. None: the
  // spawn looks itself, waiting kFolderAnswerBound at most.
  std::optional<lib::FolderLook> folder;
};

// How long a tab's working directory may take to answer before the tab
// starts without it (kFolderNoAnswerFormat).
using lib::kFolderAnswerBound;
// A working directory that did not answer in time (placeholders: the
// folder, the tab name, the bound in seconds): the tab starts where one
// whose folder cannot be entered starts.
inline constexpr std::string_view kFolderNoAnswerFormat =
    "headless: the folder '{}' of tab '{}' did not answer within {} s; the tab starts in the daemon's folder";
// A working directory that only a stage would enter, without the tab reaper
// program to run as one (placeholders: the folder, the tab name): the
// daemon never enters a tab's folder in a child it waits for.
inline constexpr std::string_view kFolderNoStageFormat =
    "headless: the folder '{}' of tab '{}' is not entered without the tab reaper program; the tab starts in the "
    "daemon's folder";

// The process-wide settings and services spawning reads.
struct SpawnContext {
  bool read_only_mode = false;
  ClearEnvSettings clear_env;
  IsolationServices* isolation = nullptr;  // required
  // Looks into working directories without waiting on one that never
  // answers; none: the program's child enters the folder itself.
  lib::FolderLooks* folders = nullptr;
  AgentLaunchServices* agents = nullptr;   // none: the instrumentation flags decide
  LogSink log = daemon_log_sink;
  // Seam for the shell choice (default: the file exists).
  std::function<bool(const std::string&)> shell_exists;
  // Seam for starting the program (default: lib::spawn_below_reaper with
  // `reaper_program`, or lib::spawn_process without one). It gets the
  // working directory in the request, to enter as it likes.
  std::function<lib::Result<pid_t>(const lib::SpawnRequest&)> spawner;
  // The tab reaper program; none: the program is the daemon's own child,
  // and starts in the daemon's folder (only the program's stage, which is
  // this program, enters a tab's folder).
  std::optional<std::string> reaper_program;
  // The daemon's identity (tab_reaper/identity.h), read once at start-up:
  // its reapers name it, and it tells its own leftovers from another
  // daemon's; empty: unnamed.
  std::string daemon_identity;
  // Whether trace-level records are wanted (tested before one is built);
  // default: asks the process's logger.
  std::function<bool()> trace_enabled;
};

// The daemon-wide settings that starting a tab reads: filled once by the
// start-up and handed to the respawn of the saved tabs and to the request
// step.
// Reads a saved text when it is wanted (none: there is none).
using SavedTextRead = std::function<std::optional<std::string>()>;

struct TabStartSettings {
  std::string api_url;
  // The live master token that new tabs get (a reset takes effect at once);
  // empty function: none.
  std::function<std::string()> master_token;
  std::uint16_t default_cols = 80;
  std::uint16_t default_rows = 24;
  model::TabResourceLimits default_limits;  // changed by the default-limits request
  NetAllowSettings default_allow;
  bool read_only = false;
  const SpawnContext* spawn = nullptr;
  TabGroupServices* groups = nullptr;  // none: no control groups
  // Seam; empty: spawn_tab() with `spawn`.
  std::function<std::optional<Tab>(TabSpawnInputs)> spawn_tab;
  // Opens a saved tab's screen text (its per-tab output file) by the name
  // it was saved under and gives what reads it later, no more of it than
  // `bound` keeps: a rename before the read moves the files, never what the
  // tab reads. Empty: restored tabs carry none.
  std::function<SavedTextRead(const std::string& tab_name, CarriedBound bound)> open_saved_text;
};

// A started program, before its terminal and reader exist.
struct LaunchedProgram {
  pid_t child_pid = -1;
  std::shared_ptr<const tab_reaper::RunningReaper> reaper;  // none: child_pid is our child
  lib::UniqueFd reaper_reports;
  lib::UniqueFd pty_master;
  lib::WinSize size;
  ProgramLine line;    // the program and arguments run (wrappers included)
  bool clear_env = false;
  EnvMap env;          // the environment given (whole when clear_env)
  std::optional<ResolverHandle> resolver;
  std::optional<std::string> startup_text;
  std::optional<std::string> agent_session_id;  // after validation
  // Set when the program may not start in the folder asked for: its stage
  // enters it later (its word awaited), or it did not answer (not entered).
  std::shared_ptr<StartFolder> start_folder;
  // The folder its stage enters, as the look that opened it found it: its
  // path (which led there) and identity.
  std::optional<std::pair<std::string, lib::FolderIdentity>> entered_folder;
};

inline constexpr std::string_view kSpawnFailedFormat = "headless: pty spawn failed for '{}': {}";
// A program refused for the size of its environment is started again
// without the user variables (placeholders: tab name, the error, the names
// dropped).
inline constexpr std::string_view kUserEnvDroppedFormat =
    "headless: tab '{}' could not start with its environment ({}); starting it without the user variables {}";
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
inline constexpr std::string_view kLeafNotJoined = "its program cannot join the tab's control group";
// A program that cannot join its tab's leaf (placeholders: tab name, cause):
// the tab's tables are deleted, its limits do not hold it, and a cut tab is
// cut by its own network namespace instead.
inline constexpr std::string_view kOutsideLeafFormat =
    "headless: tab '{}' starts outside its control group ({}): no firewall table of the tab and none of its limits "
    "hold it";

// Steps up to the running program and its start-up text. The program starts
// inside the tab's control-group leaf; one that cannot join the leaf starts
// outside it, without the tab's tables (kOutsideLeafFormat). On failure it logs
// "headless: pty spawn failed for '<name>': <error>" and releases what it
// acquired for this spawn alone (descriptors, the child, the DNS client, the
// SSH agent it started); firewall tables and the control-group leaf are keyed
// by the tab id, which a respawn shares with the live tab, and stay.
std::optional<LaunchedProgram> launch_tab_program(TabSpawnInputs& in, const SpawnContext& ctx);

// Turns tab settings into a live tab: the program (launch_tab_program), its
// terminal with 10,000 lines of scrollback, a 4 MiB output store and the
// "PTY reader" thread. The text it is given to carry (`carried`) is cut to
// what the terminal keeps and becomes the tab's carried text; a new store
// begins with it. A restored tab's saved text is read on its reader thread,
// once the gate it was made with is open, before the reader's first read:
// the store still begins with it, and no other tab waits for it. None when the program could not be started (logged)
// or the event loop could not be made.
std::optional<Tab> spawn_tab(TabSpawnInputs in, const SpawnContext& ctx);

// The master token new tabs get now, read through the settings.
std::string live_master_token(const TabStartSettings& settings);

// A new tab's inputs: `id` (a fresh one when empty), `name`, the default
// allowlist and size, and the base environment; every other setting at its
// default.
TabSpawnInputs new_tab_inputs(std::string name, const TabStartSettings& settings, std::string id = {});

// spawn_tab() through the settings' seam, else with their spawn context;
// none without either.
std::optional<Tab> start_tab(TabSpawnInputs in, const TabStartSettings& settings);

}  // namespace quorvane::headless
