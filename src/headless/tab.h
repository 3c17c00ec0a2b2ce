// The daemon's record of one live tab: identity, the handles of its running
// machinery (terminal, event loop, output store, DNS client), its settings
// and the bookkeeping of the request step, the snapshot step and the savers.
// Only the main loop's thread reads or writes a Tab; other threads reach the
// shared handles (terminal, store, counters, proxy slot) under their own locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_state/tab_values.h"
#include "headless/carried_text.h"
#include "headless/event_loop.h"
#include "headless/folder_check.h"
#include "headless/isolation.h"
#include "headless/net_allow.h"
#include "headless/start_folder.h"
#include "headless/tab_env.h"
#include "model/tab_schedule.h"
#include "model/tab_settings.h"
#include "pty_ring/pty_ring.h"
#include "tab_reaper/running_reaper.h"
#include "term/shared_terminal.h"

namespace quorvane::headless {

using Instant = std::chrono::steady_clock::time_point;
// Seconds and nanoseconds, as std::chrono keeps them.
using Duration = std::chrono::nanoseconds;

// The snapshot step's private cache; its content belongs to that step.
struct PreviewCache;

// The slot through which the terminal's replies reach the program: empty
// until the event loop exists, then filled once.
struct EventProxySlot {
  std::mutex mu;
  std::optional<EventLoopSender> sender;
};

struct Tab {
  daemon_state::SharedText id;
  daemon_state::SharedText name;
  std::shared_ptr<term::SharedTerminal> terminal;
  EventLoopSender event_loop;
  std::shared_ptr<EventProxySlot> event_proxy_slot;
  pty_ring::SharedCounter heartbeat_ms;
  // The carried text, shown when the tab first comes to the front (carried_text.h).
  CarriedText carried_text;
  std::optional<std::string> cwd;
  std::optional<daemon_state::SharedText> cwd_text;
  // Set while the program may not be in the folder the tab asked for (its
  // stage has not said yet, or it could not enter it): `cwd` then stays the
  // asked folder (start_folder.h). None: `cwd` follows the shell.
  std::shared_ptr<StartFolder> start_folder;
  // Tells whether the path the shell's folder reads as leads to it.
  FolderCheck folder_check;
  std::optional<daemon_state::AgentStatus> agent_status;
  std::optional<daemon_state::SharedText> agent_session_id;
  std::optional<daemon_state::SharedText> agent_kind;
  std::optional<std::string> badge;
  OrderedEnv tab_env;
  std::map<std::string, std::string> meta;
  daemon_state::SharedText share_token_rw;
  daemon_state::SharedText share_token_ro;
  std::optional<model::TabSchedule> schedule;
  std::optional<std::string> bg_color;
  std::vector<model::NetPreset> net_allow_presets;
  std::vector<std::string> net_allow_domains;
  std::vector<std::string> net_allow_cidrs;
  std::optional<model::SshAgentConfig> ssh_agent;
  std::optional<ResolverHandle> resolver;
  std::optional<daemon_state::SharedText> context;
  std::optional<std::string> startup_text;
  pty_ring::PtyRingHandle ring;
  std::shared_ptr<PreviewCache> preview_cache;
  model::TabResourceLimits limits;
  pty_ring::SharedCounter viewers;
  pty_ring::SharedCounter output_end;
  std::optional<std::uint64_t> last_used_at;
  std::optional<std::uint64_t> output_saved_len;
  std::uint32_t output_crc = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens_saved;
  // The uptime on disk (or handed out for writing); none when not known to
  // be there.
  std::optional<double> uptime_saved;
  // How far the agent's transcript has been scanned for token counts.
  std::uint64_t token_scan_mark = 0;
  Instant spawned_at{};
  // The uptime the tab was restored with, in seconds, kept as read: any
  // finite saved value is written back unchanged (a duration of nanoseconds
  // would not hold every value a saved file may give).
  double uptime_base_secs = 0;
  Duration active_time{0};
  std::optional<Instant> active_since;
  std::optional<Instant> last_input_at;
  std::optional<Instant> last_output_at;
  std::optional<std::uint32_t> agent_pid;
  double energy_wh = 0;
  // The energy value on disk (or handed out for writing); none when the
  // value the tab holds was never written to its energy file.
  std::optional<double> energy_wh_saved = 0.0;
  std::uint64_t connections = 0;
  std::uint64_t egress_bytes = 0;
  std::uint64_t denied_bytes = 0;
  std::uint64_t probe_output_end = 0;
  std::uint64_t seen_output_end = 0;
  // The resident memory of its process tree as last sampled (none: it could
  // not be), the program the tree was sampled below, and when.
  std::optional<std::uint64_t> resident_bytes;
  pid_t resident_of = 0;
  std::optional<Instant> resident_at;
  std::optional<std::uint16_t> pinned_cols;
  std::optional<std::uint16_t> pinned_rows;
  // The tab's program; its parent is `reaper` when the tab has one, else
  // this process.
  pid_t child_pid = -1;
  // Without a reaper: the program's start time (field 22 of its stat), read
  // while it was still this process's unreaped child. Once the program has
  // been reaped its number may name another process (another tab's shell,
  // say): only a process with this start time is the program.
  std::optional<std::uint64_t> child_start_time;
  std::shared_ptr<const tab_reaper::RunningReaper> reaper;
  // The reapers of the programs this tab ran before its last respawns that
  // still hold something of it (a process that could not be ended): every
  // cut, respawn and close looks below them too, until they have ended.
  std::vector<std::shared_ptr<const tab_reaper::RunningReaper>> respawned_reapers;
  // A restored tab whose id marks programs that a run of the daemon before
  // this one left running: its cut, respawn or close looks for them too.
  bool earlier_run_programs = false;
  bool agent_daemon = false;
  bool locked = false;
  bool net_disabled = false;
  bool colors_enabled = true;
  bool unreviewed = false;
  std::optional<bool> agent_plan_mode;
};

// Time spent in front since the daemon started the tab: active_time plus
// (now - active_since) while a period runs.
Duration tab_active_uptime(const Tab& tab, Instant now);

// Uptime in seconds: uptime_base_secs + tab_active_uptime.
double tab_uptime_secs(const Tab& tab, Instant now);

// A saved uptime as the base of a tab: any finite value as read; a value
// that is not finite (never written by us) counts as 0.
double uptime_base_from_secs(double secs);

}  // namespace quorvane::headless
