// The request step: the one place where queued requests take effect on the
// tabs. It runs on the main loop's thread, takes the queued batches oldest
// first, each in one short critical section (up to kRequestsPerStep
// requests a step), and applies each batch's kinds in a fixed order:
//
//   lock, schedule, net on/off, net-allow, ssh-agent, rotate-tokens,
//   bg-color, badge, context, limits, resize, default limits, claude-only,
//   relay-mode, relay-config, env, meta, status, the agent pass,
//   rename, close, activate, input, create.
//
// Within one kind requests apply in arrival order. A tab's requests apply in
// the order they were asked whatever their kinds: one asked after a request
// of a later kind for the same tab comes in a later batch (queue_for). Requests for one tab are
// resolved by the tab's id when their kind's turn comes; one whose tab is
// gone is dropped, and a client waiting for it (a cut, an allowlist) is
// told the tab is gone, which its route answers 404. Rebuilds and closes do
// what waits or costs on the tab's job (tab_jobs.h) and finish in a later
// pass; while a tab has a job in flight the changes that need its finished
// record wait behind it, in order (defer_behind_job).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_probe/proc_fs.h"
#include "daemon_state/shared_state.h"
#include "headless/creation_queue.h"
#include "headless/log_sink.h"
#include "headless/net_allow.h"
#include "headless/old_processes.h"
#include "headless/tab.h"
#include "headless/tab_file_move.h"
#include "headless/tab_jobs.h"
#include "lib/folder_look.h"
#include "lib/state_file.h"
#include "lib/unix_time.h"
#include "headless/tab_groups.h"
#include "headless/tab_spawn.h"
#include "model/tab_settings.h"

namespace quorvane::headless {

inline constexpr std::string_view kNewTabNameFormat = "Terminal {}";

// Whether another tab's files (live, waiting to move, or a saved tab's that
// could not start) lie under a name, given the live tabs.
using NameHoldsFiles = std::function<bool(const std::vector<Tab>& tabs, std::string_view name)>;
inline constexpr std::string_view kInheritCwd = "inherit";

// The renames of one pass, as far as the tabs' files go: per tab, the name
// its files are under and its last name, in the order of each tab's first
// rename. However often a tab is renamed in a pass, its files move once.
class PassRenames {
 public:
  void renamed(const std::string& tab_id, const std::string& old_name, const std::string& new_name);
  bool empty() const { return moves_.empty(); }
  // The moves gathered so far; none are left.
  std::vector<TabFileMove> take();

 private:
  std::vector<TabFileMove> moves_;
  std::map<std::string, std::size_t> move_of_tab_;  // tab id -> its entry
};

// What one pass of the main loop may spend on spawning queued tabs and on
// closing tabs: each goes on until its share of the pass is spent, with at
// least one tab a pass, and leaves the rest queued in order for the next
// passes, so that other tabs' input and output go on between them.
inline constexpr std::chrono::milliseconds kPassSpawnShare{25};
inline constexpr std::chrono::milliseconds kPassCloseShare{10};

struct PassShare {
  // Until begin(): no bound (a step run on its own, as tests do).
  std::optional<std::chrono::steady_clock::time_point> spawns_until;
  std::optional<std::chrono::steady_clock::time_point> closes_until;
  bool spawned = false;
  bool looked = false;  // started a queued creation's folder look
  bool closed = false;
  void begin(std::chrono::steady_clock::time_point now) {
    spawns_until = now + kPassSpawnShare;
    closes_until = now + kPassCloseShare;
    spawned = looked = closed = false;
  }
  bool may_spawn() const { return !spawned || !spawns_until || std::chrono::steady_clock::now() < *spawns_until; }
  // Starting looks (a small process each) takes from the spawns' share.
  bool may_look() const { return !looked || !spawns_until || std::chrono::steady_clock::now() < *spawns_until; }
  bool may_close() const { return !closed || !closes_until || std::chrono::steady_clock::now() < *closes_until; }
};

// What the main loop hands the step: the start-up's tab settings and the
// step's own paths, log and seams.
struct RequestStepContext : TabStartSettings {
  std::filesystem::path state_root;
  std::filesystem::path config_root;
  LogSink log = daemon_log_sink;
  // Seams; empty means the real thing.
  // The process file system the tabs' shells are read in; none: the live
  // one.
  const agent_probe::ProcFs* proc = nullptr;
  // Ends every process of a tab being rebuilt or closed; returns those still
  // alive (default: end_tab_processes with the step's control groups). Runs
  // on the tab's job.
  std::function<std::vector<pid_t>(const TabProcesses&)> end_processes;
  // Whether bwrap can be found (a toggle the step resolves to a cut needs
  // it); empty: the spawn context's isolation services ask.
  std::function<bool()> bwrap_found;
  std::function<void()> reload_preferences;
  // Moves the renamed tabs' per-tab files, all of a pass at once, with the
  // tab list as the pass leaves it (empty: lib::move_per_tab_files, the
  // files alone).
  std::function<void(const std::vector<TabFileMove>& moves, const std::vector<Tab>& tabs, std::size_t active)>
      move_tab_files;
  // Whether another tab's files lie under a name (default_tab_name).
  NameHoldsFiles name_holds_files;
  // The pass's renames whose files have not moved yet (finish_pass_writes).
  PassRenames renames;
  // Changes whose clients wait, with what the step did: the main loop tells
  // them once the tab list shows it.
  std::vector<daemon_state::SettledChange> settled;
  // The tabs' jobs in flight and the changes waiting behind them.
  std::shared_ptr<TabJobs> jobs = std::make_shared<TabJobs>();
  // Tab creations not made yet (creation_queue.h) and tabs whose close has
  // not been applied yet (each marked closing in `jobs`), in the order
  // asked; the pass's share of spawning and closing them.
  CreationQueue creations;
  std::deque<std::string> closes;
  PassShare share;
  // Wakes the main loop (a folder look that settled); empty: nothing.
  std::function<void()> wake;
};

// Logged when one request of a pass fails (placeholders: its kind, the
// error); the pass goes on with the next request.
inline constexpr std::string_view kRequestFailedFormat = "main loop: a {} request failed: {}";
inline constexpr std::string_view kUnknownFailure = "unknown error";

// Logs a failed request under kRequestFailedFormat.
void log_request_failure(RequestStepContext& ctx, std::string_view kind, std::string_view error);

// Applies one request: anything it throws (a failed allocation, say) is
// logged and stops only that request, never the others of the same pass.
template <class F>
void apply_one(RequestStepContext& ctx, std::string_view kind, F&& apply) {
  try {
    apply();
  } catch (const std::exception& e) {
    log_request_failure(ctx, kind, e.what());
  } catch (...) {
    log_request_failure(ctx, kind, kUnknownFailure);
  }
}

// What ending a tab's programs needs, taken from the tab on the main loop
// and safe to carry to the tab's job.
struct ProgramEnding {
  TabProcesses processes;
  std::string tab_name;
  std::function<std::vector<pid_t>(const TabProcesses&)> end_processes;  // empty: end_tab_processes
  TabGroupServices* groups = nullptr;
  std::string identity;
  LogSink log;
  // Ends every process and warns about each one that lives on, by its pid.
  // True when none is left.
  bool run() const;
};
ProgramEnding program_ending(const Tab& tab, const RequestStepContext& ctx);

// The one place that says which changes for a tab wait behind its job in
// flight: those that need the record the job finishes. A rebuild replaces
// the record, a close takes it out of the list, and typed input is meant
// for the shell that runs once a rebuild is done; each of them waits in the
// tab's backlog, in the order asked, and what it holds (its input bytes,
// its place among the tab's queued changes) stays held meanwhile. Every
// other kind (a lock, a rename, a badge...) applies to the record at once;
// a job's finish re-reads from the live record what those may change. Once
// the tab's close waits in its backlog, what the tab is asked after it, of
// any kind, is dropped with it.
//
// Returns false when the tab has no job in flight: the change applies now,
// and `make_change` is not called. Otherwise the change `make_change`
// returns joins the tab's backlog.
template <class MakeChange>
bool defer_behind_job(RequestStepContext& ctx, const std::string& tab_id, MakeChange&& make_change) {
  if (!ctx.jobs->busy(tab_id)) return false;
  ctx.jobs->defer(tab_id, std::forward<MakeChange>(make_change)());
  return true;
}

// Looks up the first tab with this id (same length, same bytes).
std::optional<std::size_t> find_tab_index(const std::vector<Tab>& tabs, std::string_view tab_id);

// Finishes the jobs whose work is done (tab_jobs.h), at most `most`, and
// starts what waited behind them, in order. True when any job finished.
bool finish_tab_jobs(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx,
                     std::size_t most = std::numeric_limits<std::size_t>::max());

// How many finished jobs one step finishes: each finish spawns a tab on the
// main loop, so many rebuilds done at once are finished one per step, with
// the other tabs' requests applied between them.
inline constexpr std::size_t kJobsFinishedPerStep = 1;

// How many requests one step takes at most, in whole batches (at least
// one): enough that a flood of batches closed early drains within a few
// steps, little enough that the loop goes on with its other work between.
inline constexpr std::size_t kRequestsPerStep = 4096;

// The durable work the pass's requests left, done once for the pass however
// many requests asked for it: the renamed tabs' files moved with the tab
// list as the pass leaves it (one sync of their folder) and the changed
// preferences saved in one write. A save that fails stays pending
// (store_preference.h).
void finish_pass_writes(const std::vector<Tab>& tabs, std::size_t active, RequestStepContext& ctx);

// Runs one step: the finished jobs, then the queued requests, then
// finish_pass_writes. Returns true when any request was pending or any job
// finished.
bool apply_pending_requests(std::vector<Tab>& tabs, std::size_t& active, daemon_state::SharedState& shared,
                            RequestStepContext& ctx);

// The taken requests applied in the fixed order, then finish_pass_writes
// (the step without the preferences reload and the take).
void apply_requests(std::vector<Tab>& tabs, std::size_t& active, daemon_state::PendingRequests requests,
                    RequestStepContext& ctx);

// The lifecycle kinds.
void apply_rename_requests(std::vector<Tab>& tabs, std::vector<daemon_state::RenameRequest> requests,
                           RequestStepContext& ctx);
void apply_close_requests(std::vector<Tab>& tabs, std::size_t& active, const std::vector<std::string>& ids,
                          RequestStepContext& ctx);
void apply_activate_request(std::vector<Tab>& tabs, std::size_t& active, const std::string& tab_id,
                            const RequestStepContext& ctx);
void apply_input_requests(std::vector<Tab>& tabs, std::vector<daemon_state::InputRequest> requests,
                          RequestStepContext& ctx);
// Queues the creations behind those queued before, then moves the queue on
// as far as the pass's share allows (start_queued_creations).
void apply_create_requests(std::vector<Tab>& tabs, std::size_t& active,
                           std::vector<daemon_state::CreateRequest> requests,
                           RequestStepContext& ctx);
// Moves the queued creations on while the pass's share lasts: starts the
// looks of those not looked into yet, in order, and makes those whose looks
// have settled in the order asked, each appended at the end of the list
// (creation_queue.h). A creation whose folder has not answered yet holds
// the creations asked after it for its bound at most, and never the loop.
void start_queued_creations(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx);
// Applies the queued closes in order while the pass's share lasts.
void apply_queued_closes(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx);

// Brings tabs[index] to the front: stamps last_used_at, starts its time in
// front and shows its carried text once (a tab being rebuilt shows it once
// its rebuild is done).
void bring_to_front(Tab& tab, const RequestStepContext& ctx);
// Adds the time since active_since to active_time and clears active_since.
void fold_active_time(Tab& tab, Instant now);

// "Terminal {n}" with n the new tab's index, moving on to the next number
// while a tab already has that name or another tab's files lie under it.
std::string default_tab_name(const std::vector<Tab>& tabs, const NameHoldsFiles& holds_files = {});

// Wall-clock Unix milliseconds (0 before 1970).
using lib::unix_millis_now;

}  // namespace quorvane::headless
