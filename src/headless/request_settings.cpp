// Setting kinds of the request step. Net on/off and net-allow respawn the
// tab under its new network settings. The kinds that rebuild a tab's
// program for its SSH agent, rewrite its control group (limits),
// resize its grid, change daemon-wide preferences (default limits,
// claude-only, global env) are filled in with those features; until then
// their requests are taken and dropped. Agent tracking lives in agent_status.h.
#include "headless/request_settings.h"

#include "headless/agent_status.h"
#include "headless/relay_settings.h"
#include "headless/respawn_tab.h"
#include "lib/process_flags.h"
#include "storage/preferences.h"

namespace quorvane::headless {
namespace {

constexpr std::size_t kMaxMetaEntries = 16;

template <class Req, class F>
void for_each_tab_request(std::vector<Tab>& tabs, std::vector<Req>& requests, F&& f) {
  for (auto& r : requests) {
    if (auto idx = find_tab_index(tabs, r.tab_id)) f(tabs[*idx], r);
  }
}

}  // namespace

void apply_lock_requests(std::vector<Tab>& tabs, std::vector<daemon_state::LockRequest> requests, RequestStepContext&) {
  for_each_tab_request(tabs, requests, [](Tab& t, daemon_state::LockRequest& r) { t.locked = r.locked; });
}

void apply_schedule_requests(std::vector<Tab>& tabs, std::vector<daemon_state::ScheduleRequest> requests,
                             RequestStepContext&) {
  for_each_tab_request(tabs, requests, [](Tab& t,
                                          daemon_state::ScheduleRequest& r) { t.schedule = std::move(r.schedule); });
}

void apply_net_requests(std::vector<Tab>& tabs, std::size_t& active, std::vector<daemon_state::NetRequest> requests,
                        RequestStepContext& ctx) {
  for (const daemon_state::NetRequest& r : requests) {
    const auto idx = find_tab_index(tabs, r.tab_id);
    if (!idx) continue;
    const Tab& t = tabs[*idx];
    NetAllowSettings allow{t.net_allow_presets, t.net_allow_domains, t.net_allow_cidrs};
    (void)respawn_tab(tabs, *idx, active, r.disabled, std::move(allow), ctx);
  }
}

void apply_net_allow_requests(std::vector<Tab>& tabs, std::size_t& active,
                              std::vector<daemon_state::NetAllowRequest> requests, RequestStepContext& ctx) {
  for (daemon_state::NetAllowRequest& r : requests) {
    const auto idx = find_tab_index(tabs, r.tab_id);
    if (!idx) continue;
    // Setting an allowlist gives the tab its network back; an empty one
    // lifts the restriction but does not undo a cut.
    const bool empty = r.presets.empty() && r.domains.empty() && r.cidrs.empty();
    const bool disabled = empty ? tabs[*idx].net_disabled : false;
    NetAllowSettings allow{std::move(r.presets), std::move(r.domains), std::move(r.cidrs)};
    (void)respawn_tab(tabs, *idx, active, disabled, std::move(allow), ctx);
  }
}

void apply_ssh_agent_requests(std::vector<Tab>&, std::size_t&, std::vector<daemon_state::SshAgentRequest>,
                              RequestStepContext&) {}

void apply_rotate_token_requests(std::vector<Tab>& tabs, std::vector<std::string> tab_ids, RequestStepContext&) {
  for (const auto& id : tab_ids) {
    if (auto idx = find_tab_index(tabs, id)) {
      tabs[*idx].share_token_rw = daemon_state::make_shared_text(std::string());
      tabs[*idx].share_token_ro = daemon_state::make_shared_text(std::string());
    }
  }
}

void apply_bg_color_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                             RequestStepContext&) {
  for_each_tab_request(tabs, requests, [](Tab& t,
                                          daemon_state::TextSettingRequest& r) { t.bg_color = std::move(r.value); });
}

void apply_badge_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                          RequestStepContext&) {
  for_each_tab_request(tabs, requests, [](Tab& t,
                                          daemon_state::TextSettingRequest& r) { t.badge = std::move(r.value); });
}

void apply_context_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                            RequestStepContext&) {
  for_each_tab_request(tabs, requests, [](Tab& t, daemon_state::TextSettingRequest& r) {
    if (r.value) {
      t.context = daemon_state::make_shared_text(std::move(*r.value));
    } else {
      t.context.reset();
    }
  });
}

void apply_limits_requests(std::vector<Tab>&, std::vector<daemon_state::LimitsRequest>, RequestStepContext&) {}

void apply_resize_requests(std::vector<Tab>&, std::vector<daemon_state::ResizeRequest>, RequestStepContext&) {}

void apply_default_limits_request(std::vector<Tab>&, const daemon_state::LimitsPatch&, RequestStepContext&) {}

void apply_claude_only_request(bool, RequestStepContext&) {}

void apply_relay_mode_request(bool value, RequestStepContext& ctx) {
  lib::relay_forced().store(value);
  if (ctx.read_only) return;
  model::Preferences prefs = storage::load_preferences(ctx.config_root);
  prefs.relay_mode = value;
  (void)storage::save_preferences(ctx.config_root, prefs);
}

void apply_relay_config_request(const daemon_state::RelayConfigRequest& request, RequestStepContext& ctx) {
  set_relay_endpoint(request, ctx.config_root);
}

void apply_env_requests(std::vector<Tab>& tabs, std::vector<daemon_state::EnvRequest> requests, RequestStepContext&) {
  for (auto& r : requests) {
    if (!r.tab_id) continue;  // the global form comes with the daemon-wide settings
    auto idx = find_tab_index(tabs, *r.tab_id);
    if (!idx) continue;
    Tab& t = tabs[*idx];
    for (auto& [k, v] : r.set) t.tab_env[k] = v;
    for (const auto& k : r.unset) t.tab_env.erase(k);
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

void apply_meta_requests(std::vector<Tab>& tabs, std::vector<daemon_state::MetaRequest> requests, RequestStepContext&) {
  for_each_tab_request(tabs, requests, [](Tab& t, daemon_state::MetaRequest& r) { apply_meta_entry(t.meta, r.key,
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
