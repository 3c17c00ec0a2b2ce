#include "headless/request_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "headless/old_processes.h"
#include "headless/request_settings.h"
#include "headless/store_preference.h"
#include "headless/tab_env.h"
#include "headless/tab_io.h"
#include "lib/paths.h"
#include "lib/process_flags.h"
#include "lib/state_file.h"
#include "lib/token_file.h"
#include "model/uuid.h"
#include "storage/preferences.h"

namespace quorvane::headless {

void log_request_failure(RequestStepContext& ctx, std::string_view kind, std::string_view error) {
  if (ctx.log) ctx.log(LogLevel::Error, kLogTarget, fmt::format(fmt::runtime(kRequestFailedFormat), kind, error));
}

ProgramEnding program_ending(const Tab& tab, const RequestStepContext& ctx) {
  ProgramEnding ending;
  ending.processes = processes_of(tab);
  ending.tab_name = daemon_state::text_of(tab.name);
  ending.end_processes = ctx.end_processes;
  ending.groups = ctx.groups;
  if (ctx.spawn) ending.identity = ctx.spawn->daemon_identity;
  ending.log = ctx.log;
  return ending;
}

bool ProgramEnding::run() const {
  ProcessEndHost host;
  host.identity = identity;
  const std::vector<pid_t> left = end_processes ? end_processes(processes) : end_tab_processes(processes, groups, host);
  for (const pid_t pid : left) {
    if (log) log(LogLevel::Warn, kLogTarget, fmt::format(fmt::runtime(kProcessSurvivesFormat), pid, tab_name));
  }
  return left.empty();
}

std::optional<std::size_t> find_tab_index(const std::vector<Tab>& tabs, std::string_view tab_id) {
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].id && tabs[i].id->size() == tab_id.size() && *tabs[i].id == tab_id) return i;
  }
  return std::nullopt;
}

void fold_active_time(Tab& tab, Instant now) {
  if (!tab.active_since) return;
  if (now > *tab.active_since) tab.active_time += now - *tab.active_since;
  tab.active_since.reset();
}

void bring_to_front(Tab& tab, const RequestStepContext& ctx) {
  tab.last_used_at = unix_millis_now();
  if (!tab.active_since) tab.active_since = std::chrono::steady_clock::now();
  // A tab being rebuilt shows its carried text once its rebuild is done.
  replay_restored_output(tab, ctx.jobs.get());
}

std::string default_tab_name(const std::vector<Tab>& tabs, const NameHoldsFiles& holds_files) {
  for (std::size_t n = tabs.size();; ++n) {
    std::string name = fmt::format(fmt::runtime(kNewTabNameFormat), n);
    const bool taken = std::any_of(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.name && *t.name == name; });
    if (!taken && !(holds_files && holds_files(tabs, name))) return name;
  }
}

void PassRenames::renamed(const std::string& tab_id, const std::string& old_name, const std::string& new_name) {
  const auto [it, first] = move_of_tab_.emplace(tab_id, moves_.size());
  if (first) {
    moves_.push_back(TabFileMove{tab_id, lib::PerTabMove{old_name, new_name}});
  } else {
    moves_[it->second].move.to = new_name;
  }
}

std::vector<TabFileMove> PassRenames::take() {
  move_of_tab_.clear();
  return std::exchange(moves_, {});
}

void apply_rename_requests(std::vector<Tab>& tabs, std::vector<daemon_state::RenameRequest> requests,
                           RequestStepContext& ctx) {
  for (auto& r : requests) {
    auto idx = find_tab_index(tabs, r.tab_id);
    if (!idx) continue;
    apply_one(ctx, "rename", [&] {
      Tab& tab = tabs[*idx];
      const std::string old_name = tab.name ? *tab.name : std::string();
      if (old_name == r.name) return;
      // Every per-tab file follows the name (the token file included), so a
      // later tab with the old name does not pick up this tab's files. They
      // move at the pass's end, to the last name the pass gave.
      if (!ctx.read_only) ctx.renames.renamed(r.tab_id, old_name, r.name);
      tab.name = daemon_state::make_shared_text(std::move(r.name));
    });
  }
}

void finish_pass_writes(const std::vector<Tab>& tabs, std::size_t active, RequestStepContext& ctx) {
  if (!ctx.renames.empty()) {
    const std::vector<TabFileMove> moves = ctx.renames.take();
    apply_one(ctx, "rename", [&] {
      if (ctx.move_tab_files) {
        ctx.move_tab_files(moves, tabs, active);
      } else {
        lib::move_per_tab_files(ctx.state_root, file_moves_of(moves));
      }
    });
  }
  apply_one(ctx, "queued", [&] { (void)daemon_preference_store().save_staged(ctx.config_root, ctx.log); });
}

namespace {

// Takes tabs[idx] out of the list at once and ends what it ran on a job of
// its own: its programs (programs that left the shell's session end with
// their tab too; a survivor is named in a warning), then its event loop, its
// control-group leaf, its firewall tables and its SSH agent. The record is
// released on the main loop once the job is done.
void close_tab_at(std::vector<Tab>& tabs, std::size_t& active, std::size_t idx, RequestStepContext& ctx) {
  const std::string id = daemon_state::text_of(tabs[idx].id);
  auto record = std::make_shared<Tab>(std::move(tabs[idx]));
  const std::size_t before = active;
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(idx));
  if (active >= tabs.size()) {
    active = tabs.size() - 1;
  } else if (idx < active) {
    --active;
  }
  if (before == idx && active < tabs.size()) bring_to_front(tabs[active], ctx);
  IsolationServices* isolation = ctx.spawn ? ctx.spawn->isolation : nullptr;
  TabJobWork work = [ending = program_ending(*record, ctx), loop = record->event_loop, groups = ctx.groups, isolation,
                     id, record](const std::atomic<bool>&) mutable -> TabStepFn {
    (void)ending.run();
    (void)loop.shutdown();
    if (groups) groups->kill_tab(id);
    if (isolation) {
      isolation->nft_delete_tables(id);
      isolation->ssh_agent_stop(id);
    }
    return [record = std::move(record)](std::vector<Tab>&, std::size_t&, RequestStepContext&) mutable {
      record.reset();
    };
  };
  ctx.jobs->start(id, {}, std::move(work));
}

}  // namespace

namespace {

// The tabs that stay once the closes waiting behind their jobs are done:
// the last of them is never closed, so a close asked later never takes the
// tab a close asked earlier leaves.
std::size_t tabs_staying(const std::vector<Tab>& tabs, const TabJobs& jobs) {
  if (!jobs.any_closing()) return tabs.size();
  return static_cast<std::size_t>(std::count_if(tabs.begin(), tabs.end(), [&](const Tab& t) {
    return !jobs.closing(daemon_state::text_of(t.id));
  }));
}

}  // namespace

namespace {

// The closes of `ids`; with `may_queue`, those beyond the pass's share (and
// all once some wait) are queued for the next passes.
void apply_closes(std::vector<Tab>& tabs, std::size_t& active, const std::vector<std::string>& ids,
                  RequestStepContext& ctx, bool may_queue) {
  std::vector<std::size_t> indexes;
  for (const auto& id : ids) {
    const bool deferred = defer_behind_job(ctx, id, [&id] {
      return DeferredChange{{}, [id](std::vector<Tab>& t, std::size_t& a, RequestStepContext& c) {
                              c.jobs->unmark_closing(id);
                              apply_close_requests(t, a, {id}, c);
                            }};
    });
    if (deferred) {
      // The last tab is never closed: nothing is dropped for it.
      if (tabs_staying(tabs, *ctx.jobs) >= 2) ctx.jobs->mark_closing(id);
      continue;
    }
    if (auto idx = find_tab_index(tabs, id)) indexes.push_back(*idx);
  }
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    const std::size_t idx = *it;
    if (idx >= tabs.size() || tabs_staying(tabs, *ctx.jobs) < 2) continue;  // the last tab is never closed
    if (may_queue && (!ctx.closes.empty() || !ctx.share.may_close())) {
      // The pass's share is spent: the close waits, in order, for the
      // next pass; what the tab is asked after it goes with it.
      const std::string id = daemon_state::text_of(tabs[idx].id);
      ctx.jobs->mark_closing(id);
      ctx.closes.push_back(id);
      continue;
    }
    ctx.share.closed = true;
    close_tab_at(tabs, active, idx, ctx);
  }
}

}  // namespace

void apply_close_requests(std::vector<Tab>& tabs, std::size_t& active, const std::vector<std::string>& ids,
                          RequestStepContext& ctx) {
  apply_closes(tabs, active, ids, ctx, true);
}

void apply_activate_request(std::vector<Tab>& tabs, std::size_t& active, const std::string& tab_id,
                            const RequestStepContext& ctx) {
  auto idx = find_tab_index(tabs, tab_id);
  if (!idx || *idx == active) return;
  if (active < tabs.size()) fold_active_time(tabs[active], std::chrono::steady_clock::now());
  active = *idx;
  bring_to_front(tabs[active], ctx);
}

void apply_input_requests(std::vector<Tab>& tabs, std::vector<daemon_state::InputRequest> requests,
                          RequestStepContext& ctx) {
  for (auto& r : requests) {
    // The request's hold keeps its bytes in the tab's input bound while
    // they wait, and ends as the request does: once its bytes are in the
    // event loop (which counts them from then on) or dropped.
    const std::string id = r.tab_id;
    const bool deferred = defer_behind_job(ctx, id, [&r] {
      auto input = std::make_shared<daemon_state::InputRequest>(std::move(r));
      return DeferredChange{{},
                            [input](std::vector<Tab>& t, std::size_t&, RequestStepContext& c) {
                              apply_input_requests(t, {std::move(*input)}, c);
                            },
                            input};
    });
    if (deferred) continue;
    if (auto idx = find_tab_index(tabs, r.tab_id)) {
      apply_one(ctx, "input", [&] { send_input_bytes(tabs[*idx], std::move(r.bytes), ctx.log); });
    }
  }
}

void apply_queued_closes(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx) {
  while (!ctx.closes.empty() && ctx.share.may_close()) {
    const std::string id = std::move(ctx.closes.front());
    ctx.closes.pop_front();
    ctx.jobs->unmark_closing(id);
    apply_one(ctx, "close", [&] { apply_closes(tabs, active, {id}, ctx, false); });
  }
}

namespace {

using daemon_state::PendingRequests;
template <auto Member>
using Queue = daemon_state::QueueTag<Member>;

// What each kind's handler works on.
struct StepTarget {
  std::vector<Tab>& tabs;
  std::size_t& active;
  RequestStepContext& ctx;
};

// One handler per entry of daemon_state::for_each_queue, chosen by its tag.
void apply_queue(Queue<&PendingRequests::lock_requests>, StepTarget& s, std::vector<daemon_state::LockRequest> q) {
  apply_lock_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::schedule_requests>, StepTarget& s,
                 std::vector<daemon_state::ScheduleRequest> q) {
  apply_schedule_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::net_requests>, StepTarget& s, std::vector<daemon_state::NetRequest> q) {
  apply_net_requests(s.tabs, s.active, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::net_allow_requests>, StepTarget& s,
                 std::vector<daemon_state::NetAllowRequest> q) {
  apply_net_allow_requests(s.tabs, s.active, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::ssh_agent_requests>, StepTarget& s,
                 std::vector<daemon_state::SshAgentRequest> q) {
  apply_ssh_agent_requests(s.tabs, s.active, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::rotate_token_requests>, StepTarget& s, std::vector<std::string> q) {
  apply_rotate_token_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::bg_color_requests>, StepTarget& s,
                 std::vector<daemon_state::TextSettingRequest> q) {
  apply_bg_color_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::badge_requests>, StepTarget& s,
                 std::vector<daemon_state::TextSettingRequest> q) {
  apply_badge_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::context_requests>, StepTarget& s,
                 std::vector<daemon_state::TextSettingRequest> q) {
  apply_context_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::limits_requests>, StepTarget& s, std::vector<daemon_state::LimitsRequest> q) {
  apply_limits_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::resize_requests>, StepTarget& s, std::vector<daemon_state::ResizeRequest> q) {
  apply_resize_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::default_limits_request>, StepTarget& s,
                 std::optional<daemon_state::LimitsPatch> slot) {
  if (slot) apply_default_limits_request(s.tabs, *slot, s.ctx);
}
void apply_queue(Queue<&PendingRequests::claude_only_request>, StepTarget& s, std::optional<bool> slot) {
  if (slot) apply_claude_only_request(*slot, s.ctx);
}
void apply_queue(Queue<&PendingRequests::relay_mode_request>, StepTarget& s, std::optional<bool> slot) {
  if (slot) apply_relay_mode_request(*slot, s.ctx);
}
void apply_queue(Queue<&PendingRequests::relay_config_request>, StepTarget& s,
                 std::optional<daemon_state::RelayConfigRequest> slot) {
  if (slot) apply_relay_config_request(*slot, s.ctx);
}
void apply_queue(Queue<&PendingRequests::env_requests>, StepTarget& s, std::vector<daemon_state::EnvRequest> q) {
  apply_env_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::meta_requests>, StepTarget& s, std::vector<daemon_state::MetaRequest> q) {
  apply_meta_requests(s.tabs, std::move(q), s.ctx);
}
// The agent pass runs right after the status reports, on every step.
void apply_queue(Queue<&PendingRequests::status_requests>, StepTarget& s,
                 std::vector<daemon_state::StatusReport> q) {
  apply_status_requests(s.tabs, std::move(q), s.ctx);
  run_agent_pass(s.tabs, s.ctx);
}
void apply_queue(Queue<&PendingRequests::rename_requests>, StepTarget& s, std::vector<daemon_state::RenameRequest> q) {
  apply_rename_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::close_requests>, StepTarget& s, std::vector<std::string> q) {
  if (!q.empty()) apply_close_requests(s.tabs, s.active, q, s.ctx);
}
void apply_queue(Queue<&PendingRequests::activate_request>, StepTarget& s, std::optional<std::string> slot) {
  if (slot) apply_activate_request(s.tabs, s.active, *slot, s.ctx);
}
void apply_queue(Queue<&PendingRequests::input_requests>, StepTarget& s, std::vector<daemon_state::InputRequest> q) {
  apply_input_requests(s.tabs, std::move(q), s.ctx);
}
void apply_queue(Queue<&PendingRequests::create_requests>, StepTarget& s, std::vector<daemon_state::CreateRequest> q) {
  apply_create_requests(s.tabs, s.active, std::move(q), s.ctx);
}

// The tab a queued request is for, when it names one.
const std::string* tab_of(const std::string& id) { return &id; }
template <class R>
const std::string* tab_of(const R& r) {
  if constexpr (requires { r.tab_id.has_value(); }) {
    return r.tab_id ? &*r.tab_id : nullptr;
  } else if constexpr (requires { r.tab_id; }) {
    return &r.tab_id;
  } else {
    return nullptr;
  }
}

// A request's turn comes after every request asked before it, so one for a
// tab whose close waits behind its job was asked after that close: it goes
// with the tab, and a client waiting for it hears the tab is gone, as it
// would had the close been made already.
template <class T>
void drop_for_closing(RequestStepContext& ctx, std::vector<T>& queue) {
  if (!ctx.jobs->any_closing()) return;
  std::erase_if(queue, [&](const T& r) {
    const std::string* id = tab_of(r);
    if (id == nullptr || !ctx.jobs->closing(*id)) return false;
    if constexpr (requires { r.promise.waited_for(); }) {
      if (r.promise.waited_for()) {
        ctx.settled.push_back(daemon_state::SettledChange{
            r.promise, {daemon_state::ChangeVerdict::kTabGone, std::string(kChangeTabGone)}});
      }
    }
    return true;
  });
}
template <class T>
void drop_for_closing(RequestStepContext& ctx, std::optional<T>& slot) {
  if (!ctx.jobs->any_closing() || !slot) return;
  const std::string* id = tab_of(*slot);
  if (id != nullptr && ctx.jobs->closing(*id)) slot.reset();
}

// One batch in the fixed order; its durable work waits for the pass's end.
void apply_batch(std::vector<Tab>& tabs, std::size_t& active, daemon_state::PendingRequests r,
                 RequestStepContext& ctx) {
  StepTarget target{tabs, active, ctx};
  // Each kind on its own as well: a failure outside any single request
  // never keeps the later kinds of the pass from applying.
  daemon_state::for_each_queue([&](auto tag) {
    auto& queue = r.*decltype(tag)::member;
    drop_for_closing(ctx, queue);
    apply_one(ctx, "queued", [&] { apply_queue(tag, target, std::move(queue)); });
  });
}

}  // namespace

void apply_requests(std::vector<Tab>& tabs, std::size_t& active, daemon_state::PendingRequests r,
                    RequestStepContext& ctx) {
  apply_batch(tabs, active, std::move(r), ctx);
  finish_pass_writes(tabs, active, ctx);
}

bool finish_tab_jobs(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx, std::size_t most) {
  std::vector<TabJobs::FinishedJob> done = ctx.jobs->take_done(most);
  for (TabJobs::FinishedJob& d : done) {
    if (d.finish) {
      apply_one(ctx, "finishing", [&] { d.finish(tabs, active, ctx); });
    } else {
      log_request_failure(ctx, "finishing", kUnknownFailure);
    }
    // Dropped unsettled, the waiting client hears it was not applied.
    d.promise = daemon_state::ChangePromise();
    // What waited behind the job, in order, until one starts a job again.
    while (std::optional<DeferredChange> next = ctx.jobs->next_deferred(d.tab_id)) {
      apply_one(ctx, "queued", [&] { next->apply(tabs, active, ctx); });
    }
  }
  return !done.empty();
}

bool apply_pending_requests(std::vector<Tab>& tabs, std::size_t& active, daemon_state::SharedState& shared,
                            RequestStepContext& ctx) {
  if (ctx.reload_preferences) {
    ctx.reload_preferences();
  } else {
    storage::reload_preferences_if_changed();
  }
  if (ctx.groups) ctx.groups->retry_removals();
  const bool finished = finish_tab_jobs(tabs, active, ctx, kJobsFinishedPerStep);
  // What earlier passes left queued goes first, as far as the share goes.
  const std::size_t waiting = ctx.creations.size() + ctx.closes.size();
  apply_queued_closes(tabs, active, ctx);
  start_queued_creations(tabs, active, ctx);
  const bool left_applied = ctx.creations.size() + ctx.closes.size() != waiting;
  // What is left is finished in the next steps, which do not wait for it.
  if (ctx.jobs->any_done()) daemon_state::wake_main_loop(shared);
  // Whole batches, oldest first, until the step's share is taken: the
  // batches a tab's order closed early drain together, not one a step.
  daemon_state::PendingRequests taken = daemon_state::take_pending_requests(shared);
  bool any = !taken.empty();
  std::size_t count = taken.size();
  apply_batch(tabs, active, std::move(taken), ctx);
  while (any && count < kRequestsPerStep) {
    taken = daemon_state::take_pending_requests(shared);
    if (taken.empty()) break;
    count += taken.size();
    apply_batch(tabs, active, std::move(taken), ctx);
  }
  finish_pass_writes(tabs, active, ctx);
  // What is left waits for the next step, which does not wait for it (a
  // creation whose folder is being looked into wakes the loop itself).
  if (!ctx.closes.empty() || ctx.creations.has_work(std::chrono::steady_clock::now())) {
    daemon_state::wake_main_loop(shared);
  }
  return any || finished || left_applied;
}

model::TabResourceLimits effective_limits(const model::TabResourceLimits& own,
                                          const model::TabResourceLimits& defaults) {
  model::TabResourceLimits out;
  out.memory_max = own.memory_max ? own.memory_max : defaults.memory_max;
  out.cpu_quota_percent = own.cpu_quota_percent ? own.cpu_quota_percent : defaults.cpu_quota_percent;
  out.tasks_max = own.tasks_max ? own.tasks_max : defaults.tasks_max;
  return out;
}

}  // namespace quorvane::headless
