// Setting kinds of the request step. Net on/off, net-allow and the SSH agent
// respawn the tab under its new settings; a resize pins the grid and the
// pseudo-terminal. The kinds that change daemon-wide preferences store the
// one key they change (unless the daemon is read-only) and keep the
// in-memory change when that save fails.
// Agent tracking lives in agent_status.h.
#include "headless/request_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "api_routes/route_net.h"
#include "headless/agent_status.h"
#include "headless/relay_settings.h"
#include "headless/respawn_in_place.h"
#include "headless/store_preference.h"
#include "headless/tab_env.h"
#include "lib/env_limits.h"
#include "lib/process_flags.h"

namespace quorvane::headless {
namespace {

constexpr std::size_t kMaxMetaEntries = 16;

// Each request on its own: one that fails is logged and the others of the
// pass still apply.
template <class Req, class F>
void for_each_tab_request(std::vector<Tab>& tabs, std::vector<Req>& requests, RequestStepContext& ctx,
                          std::string_view kind, F&& f) {
  for (auto& r : requests) {
    if (auto idx = find_tab_index(tabs, r.tab_id)) apply_one(ctx, kind, [&] { f(tabs[*idx], r); });
  }
}

// Keeps what the step did with a change whose client waits, for the main
// loop to tell.
void settle(RequestStepContext& ctx, const daemon_state::ChangePromise& promise, daemon_state::ChangeOutcome outcome) {
  if (promise.waited_for()) ctx.settled.push_back(daemon_state::SettledChange{promise, std::move(outcome)});
}

daemon_state::ChangeOutcome outcome_of(RespawnOutcome respawned) {
  using daemon_state::ChangeVerdict;
  switch (respawned.kind) {
    case RespawnOutcome::Kind::kAsWanted:
      return {ChangeVerdict::kMade, {}};
    case RespawnOutcome::Kind::kProcessesLeft:
      return {ChangeVerdict::kRefused, std::string(kChangeProcessesLeft)};
    case RespawnOutcome::Kind::kTabGone:
      return {ChangeVerdict::kTabGone, std::string(kChangeTabGone)};
    case RespawnOutcome::Kind::kSpawnFailed:
      break;
  }
  return {ChangeVerdict::kFailed, std::string(kChangeSpawnFailed)};
}

// A change for a tab that is gone by the step.
void settle_gone(RequestStepContext& ctx, const daemon_state::ChangePromise& promise) {
  settle(ctx, promise, {daemon_state::ChangeVerdict::kTabGone, std::string(kChangeTabGone)});
}

}  // namespace

void apply_lock_requests(std::vector<Tab>& tabs, std::vector<daemon_state::LockRequest> requests, RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "lock", [](Tab& t, daemon_state::LockRequest& r) { t.locked = r.locked; });
}

void apply_schedule_requests(std::vector<Tab>& tabs, std::vector<daemon_state::ScheduleRequest> requests,
                             RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "schedule", [](Tab& t,
                                          daemon_state::ScheduleRequest& r) { t.schedule = std::move(r.schedule); });
}

namespace {

// What a rebuild asks of its tab as the tab stands when the rebuild's turn
// comes: the wanted settings, or none with `refusal` set (told at once).
using WantedOf = std::function<std::optional<RespawnSettings>(const Tab& tab, const RespawnSettings& current,
                                                              RequestStepContext& ctx,
                                                              daemon_state::ChangeOutcome& refusal)>;

// One rebuild of a tab under new settings. Behind a job of the tab's it
// waits its turn; a tab gone by then is told to its client. `hold`, its
// place among the tab's queued changes, is kept until the rebuild is
// decided (its respawn's outcome) or dropped.
void apply_rebuild(std::vector<Tab>& tabs, std::size_t& active, const std::string& tab_id,
                   const daemon_state::ChangePromise& promise, const daemon_state::TabHold& hold,
                   std::string_view kind, const WantedOf& wanted_of, RequestStepContext& ctx) {
  const bool deferred = defer_behind_job(ctx, tab_id, [&] {
    return DeferredChange{promise,
                          [tab_id, promise, hold, kind, wanted_of](std::vector<Tab>& t, std::size_t& a,
                                                                   RequestStepContext& c) {
                            apply_rebuild(t, a, tab_id, promise, hold, kind, wanted_of, c);
                          },
                          nullptr, true};
  });
  if (deferred) return;
  const auto idx = find_tab_index(tabs, tab_id);
  if (!idx) {
    settle_gone(ctx, promise);
    return;
  }
  apply_one(ctx, kind, [&] {
    const RespawnSettings previous = current_settings(tabs[*idx]);
    daemon_state::ChangeOutcome refusal;
    const std::optional<RespawnSettings> wanted = wanted_of(tabs[*idx], previous, ctx, refusal);
    if (!wanted) {
      settle(ctx, promise, std::move(refusal));
      return;
    }
    const bool net_disabled = wanted->net_disabled;
    respawn_tab(
        tabs, *idx, active, *wanted, previous, ctx,
        [promise, hold, net_disabled](RespawnOutcome respawned, RequestStepContext& c) {
          (void)hold;  // the tab's place is given back with this, once decided
          daemon_state::ChangeOutcome outcome = outcome_of(respawned);
          if (outcome.verdict == daemon_state::ChangeVerdict::kMade) outcome.net_disabled = net_disabled;
          settle(c, promise, std::move(outcome));
        },
        promise);
  });
}

bool bwrap_found(const RequestStepContext& ctx) {
  if (ctx.bwrap_found) return ctx.bwrap_found();
  if (ctx.spawn && ctx.spawn->isolation) return ctx.spawn->isolation->find_bwrap().has_value();
  return api_routes::bwrap_installed();
}

}  // namespace

void apply_net_requests(std::vector<Tab>& tabs, std::size_t& active, std::vector<daemon_state::NetRequest> requests,
                        RequestStepContext& ctx) {
  for (const daemon_state::NetRequest& r : requests) {
    const std::optional<bool> asked = r.disabled;
    WantedOf wanted_of = [asked](const Tab& tab, const RespawnSettings& current, RequestStepContext& c,
                                 daemon_state::ChangeOutcome& refusal) -> std::optional<RespawnSettings> {
      RespawnSettings wanted = current;
      // A toggle is resolved here, in order, against what holds now; a cut
      // it comes to needs bwrap as any cut does.
      wanted.net_disabled = asked.value_or(!current.net_disabled);
      if (!asked && wanted.net_disabled && !bwrap_found(c)) {
        if (c.log) {
          c.log(LogLevel::Warn, api_routes::kNetLogTarget,
                fmt::format(fmt::runtime(api_routes::kCutRefusedLog), daemon_state::text_of(tab.name),
                            api_routes::kBwrapMissing));
        }
        refusal = {daemon_state::ChangeVerdict::kPreconditionFailed, std::string(api_routes::kBwrapMissing)};
        return std::nullopt;
      }
      return wanted;
    };
    apply_rebuild(tabs, active, r.tab_id, r.promise, r.hold, "net", wanted_of, ctx);
  }
}

void apply_net_allow_requests(std::vector<Tab>& tabs, std::size_t& active,
                              std::vector<daemon_state::NetAllowRequest> requests, RequestStepContext& ctx) {
  for (daemon_state::NetAllowRequest& r : requests) {
    NetAllowSettings allowlist{std::move(r.presets), std::move(r.domains), std::move(r.cidrs)};
    WantedOf wanted_of = [allowlist](const Tab&, const RespawnSettings& current, RequestStepContext&,
                                     daemon_state::ChangeOutcome&) -> std::optional<RespawnSettings> {
      RespawnSettings wanted = current;
      // Setting an allowlist gives the tab its network back; an empty one
      // lifts the restriction but does not undo a cut.
      const bool empty = allowlist.presets.empty() && allowlist.domains.empty() && allowlist.cidrs.empty();
      if (!empty) wanted.net_disabled = false;
      wanted.allowlist = allowlist;
      return wanted;
    };
    apply_rebuild(tabs, active, r.tab_id, r.promise, r.hold, "net-allow", wanted_of, ctx);
  }
}

void apply_ssh_agent_requests(std::vector<Tab>& tabs, std::size_t& active,
                              std::vector<daemon_state::SshAgentRequest> requests, RequestStepContext& ctx) {
  for (auto& r : requests) {
    WantedOf wanted_of = [ssh_agent = std::move(r.ssh_agent), tab_id = r.tab_id](
                             const Tab&, const RespawnSettings& current, RequestStepContext& c,
                             daemon_state::ChangeOutcome&) -> std::optional<RespawnSettings> {
      // Every request ends the running agent, also one that keeps it on: the
      // respawn then starts a fresh one for the new setting.
      if (c.spawn && c.spawn->isolation) c.spawn->isolation->ssh_agent_stop(tab_id);
      RespawnSettings wanted = current;
      wanted.ssh_agent = ssh_agent;
      return wanted;
    };
    apply_rebuild(tabs, active, r.tab_id, {}, r.hold, "ssh-agent", wanted_of, ctx);
  }
}

void apply_rotate_token_requests(std::vector<Tab>& tabs, std::vector<std::string> tab_ids, RequestStepContext&) {
  for (const auto& id : tab_ids) {
    if (auto idx = find_tab_index(tabs, id)) {
      tabs[*idx].share_token_rw = daemon_state::make_shared_text(std::string());
      tabs[*idx].share_token_ro = daemon_state::make_shared_text(std::string());
    }
  }
}

void apply_bg_color_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                             RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "bg-color", [](Tab& t,
                                          daemon_state::TextSettingRequest& r) { t.bg_color = std::move(r.value); });
}

void apply_badge_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                          RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "badge", [](Tab& t,
                                          daemon_state::TextSettingRequest& r) { t.badge = std::move(r.value); });
}

void apply_context_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                            RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "context", [](Tab& t, daemon_state::TextSettingRequest& r) {
    if (r.value) {
      t.context = daemon_state::make_shared_text(std::move(*r.value));
    } else {
      t.context.reset();
    }
  });
}

void merge_limits(model::TabResourceLimits& limits, const daemon_state::LimitsPatch& patch) {
  if (patch.clear) {
    limits = model::TabResourceLimits{};
    return;
  }
  if (patch.memory_max) limits.memory_max = patch.memory_max;
  if (patch.cpu_quota_percent) limits.cpu_quota_percent = patch.cpu_quota_percent;
  if (patch.tasks_max) limits.tasks_max = patch.tasks_max;
}

namespace {

// Why limits cannot be applied to any tab; none when they can.
std::optional<std::string> limits_refusal(const RequestStepContext& ctx) { return limits_refusal(ctx.groups); }

}  // namespace

bool any_limit(const model::TabResourceLimits& l) {
  return l.memory_max || (l.cpu_quota_percent && *l.cpu_quota_percent != 0) || l.tasks_max;
}

std::optional<std::string> limits_refusal(const TabGroupServices* groups) {
  return groups ? groups->limits_refusal() : std::optional<std::string>(std::string(kNoTabGroups));
}

void apply_limits_requests(std::vector<Tab>& tabs, std::vector<daemon_state::LimitsRequest> requests, RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "limits", [&](Tab& t, daemon_state::LimitsRequest& r) {
    merge_limits(t.limits, r.patch);
    const model::TabResourceLimits limits = effective_limits(t.limits, ctx.default_limits);
    if (ctx.groups) ctx.groups->reapply_limits(t.id ? *t.id : std::string(), t.child_pid, limits);
    // The request is kept (and saved); what it asks for is not in force.
    const std::optional<std::string> refusal = any_limit(limits) ? limits_refusal(ctx) : std::nullopt;
    if (refusal && ctx.log) {
      ctx.log(LogLevel::Warn, kLogTarget,
              fmt::format(fmt::runtime(kLimitsNotApplied), daemon_state::text_of(t.name), *refusal));
    }
  });
}

void apply_resize_requests(std::vector<Tab>& tabs, std::vector<daemon_state::ResizeRequest> requests,
                           RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "resize", [](Tab& t, daemon_state::ResizeRequest& r) {
    if (!r.pin) {
      // The grid and the PTY keep their size; only the pin goes.
      t.pinned_cols.reset();
      t.pinned_rows.reset();
      return;
    }
    const PinnedSize size = pinned_terminal_size(r.cols, r.rows);
    const std::uint16_t cols = size.cols;
    const std::uint16_t rows = size.rows;
    // The grid under the terminal lock; the PTY through the loop's channel
    // once that lock is released.
    if (t.terminal) t.terminal->with([&](term::Terminal& term) { term.resize(cols, rows); });
    (void)t.event_loop.resize(rows, cols);  // a loop that has ended takes nothing
    t.pinned_cols = cols;
    t.pinned_rows = rows;
  });
}

void apply_default_limits_request(std::vector<Tab>& tabs, const daemon_state::LimitsPatch& patch, RequestStepContext& ctx) {
  merge_limits(ctx.default_limits, patch);
  if (!ctx.read_only) {
    stage_preference(
        ctx.config_root, kPrefDefaultTabLimits,
        [limits = ctx.default_limits](model::Preferences& p) { p.default_tab_limits = limits; });
  }
  bool asked = false;
  for (const Tab& t : tabs) {
    const model::TabResourceLimits limits = effective_limits(t.limits, ctx.default_limits);
    asked = asked || any_limit(limits);
    if (ctx.groups) ctx.groups->reapply_limits(t.id ? *t.id : std::string(), t.child_pid, limits);
  }
  const std::optional<std::string> refusal = asked ? limits_refusal(ctx) : std::nullopt;
  if (refusal && ctx.log) {
    ctx.log(LogLevel::Warn, kLogTarget, fmt::format(fmt::runtime(kDefaultLimitsNotApplied), *refusal));
  }
}

void apply_claude_only_request(bool value, RequestStepContext& ctx) {
  // Nothing else in the daemon acts on the flag: the client side reads it.
  if (ctx.read_only) return;
  stage_preference(ctx.config_root, kPrefClaudeOnly, [value](model::Preferences& p) { p.claude_only = value; });
}

void apply_relay_mode_request(bool value, RequestStepContext& ctx) {
  lib::relay_forced().store(value);
  if (ctx.read_only) return;
  stage_preferences_logged(ctx.config_root, "the relay mode",
                           [value](model::Preferences& p) { p.relay_mode = value; });
}

void apply_relay_config_request(const daemon_state::RelayConfigRequest& request, RequestStepContext& ctx) {
  set_relay_endpoint(request, ctx.config_root);
}

namespace {

// The map `request` makes of `vars`, or none (logged) when no program could
// be started with it. The routes refuse such changes; this catches one that
// only became too large together with another queued at the same time.
std::optional<OrderedEnv> changed_env(const OrderedEnv& vars, const daemon_state::EnvRequest& request,
                                      std::string_view which, RequestStepContext& ctx) {
  OrderedEnv after = vars;
  lib::apply_env_change(after, request.set, request.unset);
  if (auto why = lib::env_change_refusal(vars, after, request.set, which)) {
    if (ctx.log) ctx.log(LogLevel::Warn, kLogTarget, fmt::format(fmt::runtime(kEnvChangeDropped), *why));
    return std::nullopt;
  }
  return after;
}

}  // namespace

void apply_global_env_request(const daemon_state::EnvRequest& request, RequestStepContext& ctx) {
  std::optional<OrderedEnv> changed = changed_env(global_tab_env(), request, lib::kGlobalEnvVars, ctx);
  if (!changed) return;
  OrderedEnv env = std::move(*changed);
  set_global_tab_env(env);
  if (ctx.read_only) return;
  stage_preference(ctx.config_root, kPrefTabEnv, [env = std::move(env)](model::Preferences& p) { p.tab_env = env; });
}

void apply_env_requests(std::vector<Tab>& tabs, std::vector<daemon_state::EnvRequest> requests,
                        RequestStepContext& ctx) {
  for (auto& r : requests) {
    apply_one(ctx, "env", [&] {
      if (!r.tab_id) {
        apply_global_env_request(r, ctx);
        return;
      }
      auto idx = find_tab_index(tabs, *r.tab_id);
      if (!idx) return;
      Tab& t = tabs[*idx];
      if (std::optional<OrderedEnv> changed = changed_env(t.tab_env, r, lib::kTabEnvVars, ctx)) {
        t.tab_env = std::move(*changed);
      }
    });
  }
}

void apply_meta_entry(std::map<std::string, std::string>& meta, const std::string& key,
                      const std::optional<std::string>& value) {
  if (!value) {
    meta.erase(key);
    return;
  }
  auto it = meta.find(key);
  if (it != meta.end()) {
    it->second = *value;
  } else if (meta.size() < kMaxMetaEntries) {
    meta.emplace(key, *value);
  }
}

void apply_meta_requests(std::vector<Tab>& tabs, std::vector<daemon_state::MetaRequest> requests, RequestStepContext& ctx) {
  for_each_tab_request(tabs, requests, ctx, "meta", [](Tab& t, daemon_state::MetaRequest& r) { apply_meta_entry(t.meta, r.key,
      r.value); });
}

void apply_status_requests(std::vector<Tab>& tabs, std::vector<daemon_state::StatusReport> requests,
                           RequestStepContext& ctx) {
  apply_status_reports(tabs, requests, std::chrono::steady_clock::now(), ctx.log);
}

void run_agent_pass(std::vector<Tab>& tabs, RequestStepContext&) {
  run_agent_pass(tabs, std::chrono::steady_clock::now(), agent_probe::probe_clock(), agent_probe::live_proc());
}

}  // namespace quorvane::headless
