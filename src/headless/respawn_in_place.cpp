#include "headless/respawn_in_place.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "headless/old_processes.h"
#include "headless/request_settings.h"
#include "headless/shell_folder.h"
#include "headless/tab_env.h"
#include "headless/tab_io.h"
#include "headless/tab_state.h"
#include "pty_ring/pty_ring.h"

namespace quorvane::headless {
namespace {

using daemon_state::text_of;

// The shell's folder now; the tab's last known folder while it has no
// shell to read (a wrapper still starting it: a rebuild right after a
// rebuild) or the folder's path does not lead to it (or, with looks, is not
// confirmed yet); the folder the tab asked for while it keeps that one (its
// program did not get there).
std::optional<std::string> live_cwd(const Tab& tab, RequestStepContext& ctx) {
  const bool looks = ctx.spawn && ctx.spawn->folders;
  const auto live = tab_folder_now(ctx.proc ? *ctx.proc : agent_probe::live_proc(), tab.child_pid,
                                   confirmed_by(tab.folder_check, tab.child_pid, looks));
  return folder_of_tab(tab.start_folder.get(), live, tab.cwd);
}

// What the new terminal is to show: what the old tab saves (its carried
// text, then its main screen's history and screen, with colours, within
// what a terminal keeps, so the carried text does not grow with any
// rebuild). Reads only shared handles: it runs on the tab's job.
std::optional<std::string> text_to_show(const CarriedText& carried,
                                        const std::shared_ptr<term::SharedTerminal>& terminal) {
  std::string shown = text_a_tab_saves(terminal, carried);
  if (shown.empty()) return std::nullopt;
  return shown;
}

// The tab in front takes the old terminal's rows over directly, exact and
// without the round trip through text; its history is shared, not copied.
// They go in front of whatever the new program printed already.
void hand_over_rows(const Tab& old, Tab& fresh) {
  if (!old.terminal || !fresh.terminal) return;
  old.terminal->with([&](term::Terminal& from) {
    fresh.terminal->with([&](term::Terminal& t) { t.put_in_front(from); });
  });
  fresh.preview_cache.reset();
}

// The old program has ended: its reader drains what it printed last into
// the store and the terminal, then ends.
void wait_for_last_output(const EventLoopSender& old_loop, const std::string& name, const LogSink& log) {
  if (old_loop.wait_ended(kLastOutputWait)) return;
  if (log) log(LogLevel::Warn, kLogTarget, fmt::format(fmt::runtime(kLastOutputLateFormat), name));
}

TabSpawnInputs inputs_of(const Tab& tab, const RespawnSettings& s, const std::optional<std::string>& shown,
                         const std::optional<std::string>& cwd, const std::optional<lib::FolderLook>& folder,
                         RequestStepContext& ctx) {
  TabSpawnInputs in;
  // Every saved setting comes along through the saved record; what a respawn
  // changes is set on top of it.
  in.state = tab_state_of(tab);
  in.state.cwd = cwd;
  in.folder = folder;
  // The time in front so far is carried by active_since on the new record.
  in.state.uptime_secs = tab.uptime_base_secs + std::chrono::duration<double>(tab.active_time).count();
  in.state.energy_wh = tab.energy_wh;
  in.carried = shown;
  in.state.net_disabled = s.net_disabled;
  in.state.net_allow_presets = s.allowlist.presets;
  in.state.net_allow_domains = s.allowlist.domains;
  in.state.net_allow_cidrs = s.allowlist.cidrs;
  in.state.ssh_agent = s.ssh_agent;
  in.env = tab_base_env(in.state.id, ctx.api_url, live_master_token(ctx), tab.tab_env, live_relay_env());
  in.output_crc = tab.output_crc;
  // The tab goes on in its own output store: viewers keep one count from
  // their first byte to their last, whenever they opened.
  in.ring = tab.ring;
  if (tab.pinned_cols && tab.pinned_rows) {
    // A pinned size stays; a pin restored below the smallest terminal
    // gives the smallest.
    const PinnedSize size = pinned_terminal_size(*tab.pinned_cols, *tab.pinned_rows);
    in.cols = size.cols;
    in.rows = size.rows;
  } else if (tab.terminal) {
    tab.terminal->with([&](term::Terminal& t) {
      in.cols = static_cast<std::uint16_t>(t.cols());
      in.rows = static_cast<std::uint16_t>(t.screen_rows());
    });
  } else {
    in.cols = ctx.default_cols;
    in.rows = ctx.default_rows;
  }
  return in;
}

std::optional<Tab> spawn_with(const Tab& old, const RespawnSettings& s, const std::optional<std::string>& shown,
                              const std::optional<std::string>& cwd, const std::optional<lib::FolderLook>& folder,
                              RequestStepContext& ctx) {
  return start_tab(inputs_of(old, s, shown, cwd, folder, ctx), ctx);
}

// What the new record keeps of the old one beyond its spawn inputs.
void carry_over(Tab& fresh, Tab& old) {
  fresh.limits = old.limits;
  fresh.meta = old.meta;
  fresh.badge = old.badge;
  fresh.context = old.context;
  fresh.pinned_cols = old.pinned_cols;
  fresh.pinned_rows = old.pinned_rows;
  fresh.last_used_at = old.last_used_at;
  fresh.agent_daemon = old.agent_daemon;
  fresh.agent_status = old.agent_status;
  fresh.unreviewed = old.unreviewed;
  fresh.active_since = old.active_since;
  fresh.energy_wh_saved = old.energy_wh_saved;
  fresh.tokens_saved = old.tokens_saved;
  fresh.uptime_saved = old.uptime_saved;
  fresh.token_scan_mark = old.token_scan_mark;
  fresh.connections = old.connections;
  fresh.egress_bytes = old.egress_bytes;
  fresh.denied_bytes = old.denied_bytes;
  fresh.last_input_at = old.last_input_at;
}

}  // namespace

RespawnSettings current_settings(const Tab& tab) {
  RespawnSettings s;
  s.net_disabled = tab.net_disabled;
  s.allowlist = NetAllowSettings{tab.net_allow_presets, tab.net_allow_domains, tab.net_allow_cidrs};
  s.ssh_agent = tab.ssh_agent;
  return s;
}

namespace {

// What the rebuild's job found: whether every old process ended, and the
// text the new terminal is to show.
struct RespawnFound {
  bool ended = false;
  std::optional<std::string> shown;
  // The working directory, looked into on the job: a folder that never
  // answers holds the job, not the main loop.
  std::optional<lib::FolderLook> folder;
};

// The main loop's part of a rebuild, once its job is done: the fresh spawn
// from the record as it stands now, the carried fields, the swap.
RespawnOutcome finish_respawn(std::vector<Tab>& tabs, std::size_t active, const std::string& tab_id,
                              bool rows_handed_over, const std::optional<std::string>& cwd,
                              const RespawnSettings& wanted, const RespawnSettings& previous, RespawnFound found,
                              RequestStepContext& ctx) {
  // Whatever the job took at its start (the tab's place, its name) is read
  // again here from the record as it stands.
  const std::optional<std::size_t> index = find_tab_index(tabs, tab_id);
  if (!index) return {RespawnOutcome::Kind::kTabGone};
  Tab& old = tabs[*index];
  const bool in_front = *index == active;
  const bool ended = found.ended;
  // A tab whose rows are handed over carries only its own carried text (the
  // job read it already, so this never waits). That holds wherever the tab
  // stands now: its old rows go in front of the new terminal's, the carried
  // text, older still, in front of them once it is shown.
  const std::string* own = old.carried_text.ready() ? old.carried_text.read() : nullptr;
  const std::optional<std::string> shown =
      rows_handed_over ? (own ? std::optional<std::string>(*own) : std::nullopt) : std::move(found.shown);
  std::optional<Tab> fresh;
  bool as_wanted = false;
  auto warn = [&](std::string_view why) {
    if (!ctx.log) return;
    ctx.log(LogLevel::Warn, kLogTarget, fmt::format(fmt::runtime(kRespawnFailedFormat), text_of(old.name), why));
  };
  if (ended) {
    fresh = spawn_with(old, wanted, shown, cwd, found.folder, ctx);
    as_wanted = fresh.has_value();
    if (!fresh) warn(kRespawnRetryOld);
  }
  if (!fresh) fresh = spawn_with(old, previous, shown, cwd, found.folder, ctx);
  // One line for the outcome, true for what runs now: a shell that could
  // not be ended goes on under the previous settings.
  if (!ended) warn(fresh || !old.event_loop.ended() ? kRespawnKeptSettings : kRespawnKeptSettingsNoShell);
  const RespawnOutcome outcome{as_wanted ? RespawnOutcome::Kind::kAsWanted
                                         : (ended ? RespawnOutcome::Kind::kSpawnFailed
                                                  : RespawnOutcome::Kind::kProcessesLeft)};
  if (!fresh) {
    if (ended) warn(kRespawnKeptOld);
    return outcome;  // its event loop ends with its shell
  }
  carry_over(*fresh, old);
  // A reaper that still holds something of the tab (a process that could
  // not be ended) stays the tab's: later cuts, respawns and closes look
  // below it too.
  fresh->respawned_reapers = reapers_still_running(old);
  fresh->earlier_run_programs = old.earlier_run_programs && !ended;
  // Oldest first: each goes in front of what is there.
  if (rows_handed_over) hand_over_rows(old, *fresh);
  // The job is no longer in flight: the tab in front shows its carried text.
  if (in_front) bring_to_front(*fresh, ctx);
  if (ctx.groups) {
    ctx.groups->apply_limits(text_of(fresh->id), fresh->child_pid, effective_limits(fresh->limits, ctx.default_limits));
  }
  (void)old.event_loop.shutdown();  // the old shell gets its hang-up
  tabs[*index] = std::move(*fresh);
  return outcome;
}

}  // namespace

void respawn_tab(std::vector<Tab>& tabs, std::size_t index, std::size_t active, const RespawnSettings& wanted,
                 const RespawnSettings& previous, RequestStepContext& ctx, RespawnDone done,
                 daemon_state::ChangePromise promise) {
  if (index >= tabs.size()) {
    if (done) done({RespawnOutcome::Kind::kTabGone}, ctx);
    return;
  }
  const Tab& old = tabs[index];
  const std::string tab_id = text_of(old.id);
  // Read while the old shell still runs.
  const std::optional<std::string> cwd = live_cwd(old, ctx);
  // The tab in front gets the old rows handed over once it is spawned; only
  // a tab shown later carries the old text as text.
  const bool rows_handed_over = index == active;
  // Nothing of the old tab may run on under the new settings: a process
  // that cannot be ended keeps the tab under the settings it started with.
  TabJobWork work = [ending = program_ending(old, ctx), loop = old.event_loop, terminal = old.terminal,
                     ring = old.ring, carried = old.carried_text, rows_handed_over, tab_id, cwd, wanted, previous,
                     folders = ctx.spawn ? ctx.spawn->folders : nullptr,
                     done = std::move(done)](const std::atomic<bool>& stopping) mutable -> TabStepFn {
    RespawnFound found;
    found.ended = ending.run();
    // The old screen is read once the old program's last output has
    // reached it, so the carried text ends where the output store ends.
    if (found.ended && !stopping.load()) wait_for_last_output(loop, ending.tab_name, ending.log);
    // A restored text not read yet is read here, off the main loop, and
    // begins the store before the new program's first byte, whether or not
    // the old reader got to it first.
    if (!stopping.load()) {
      if (ring) {
        carried.put_in_store_once(*ring);
      } else {
        (void)carried.read();
      }
    }
    if (!rows_handed_over && !stopping.load()) found.shown = text_to_show(carried, terminal);
    if (folders && cwd && !cwd->empty() && !stopping.load()) found.folder = folders->look(*cwd, kFolderAnswerBound);
    return [tab_id, rows_handed_over, cwd, wanted, previous, found = std::move(found), done = std::move(done)](
               std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx) mutable {
      const RespawnOutcome outcome =
          finish_respawn(tabs, active, tab_id, rows_handed_over, cwd, wanted, previous, std::move(found), ctx);
      if (done) done(outcome, ctx);
    };
  };
  ctx.jobs->start(tab_id, std::move(promise), std::move(work));
}

}  // namespace quorvane::headless
