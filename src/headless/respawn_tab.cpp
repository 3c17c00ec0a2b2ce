#include "headless/respawn_tab.h"

#include <chrono>

#include "headless/tab_env.h"
#include "headless/tab_io.h"
#include "lib/paths.h"
#include "lib/process_flags.h"
#include "lib/token_file.h"
#include "term_export/export_text.h"

namespace quorvane::headless {
namespace {

std::optional<Tab> spawn_with(TabSpawnInputs in, RequestStepContext& ctx) {
  if (ctx.spawn_tab) return ctx.spawn_tab(std::move(in));
  if (ctx.spawn) return spawn_tab(std::move(in), *ctx.spawn);
  return std::nullopt;
}

// The spawn inputs that carry the old tab over, without its network settings.
TabSpawnInputs carried_inputs(const Tab& old, RequestStepContext& ctx) {
  TabSpawnInputs in;
  const std::string id = old.id ? *old.id : std::string();
  std::optional<std::filesystem::path> live;
  if (old.child_pid > 0) live = ctx.proc_cwd ? ctx.proc_cwd(old.child_pid) : lib::proc_cwd(old.child_pid);
  in.cwd = live ? std::optional<std::string>(live->string()) : old.cwd;
  if (old.terminal) {
    std::string screen = term_export::export_text(old.terminal, std::nullopt).text;
    if (!screen.empty()) in.output = std::move(screen);
  }
  RelayEnvSource relay;
  relay.forced = lib::relay_forced().load();
  relay.load_relay_token = [] { return lib::instance_relay_token(); };
  in.env = tab_base_env(id, ctx.api_url, ctx.api_token, old.tab_env, relay);
  in.id = id;
  in.name = old.name ? *old.name : std::string();
  in.colors_enabled = old.colors_enabled;
  in.uptime_secs = tab_uptime_secs(old, std::chrono::steady_clock::now());
  in.energy_wh = old.energy_wh;
  in.output_crc = old.output_crc;
  if (old.agent_session_id) in.agent_session_id = **old.agent_session_id;
  if (old.agent_kind) in.agent_kind = **old.agent_kind;
  in.agent_plan_mode = old.agent_plan_mode;
  in.tab_env = old.tab_env;
  in.share_token_rw = old.share_token_rw ? *old.share_token_rw : std::string();
  in.share_token_ro = old.share_token_ro ? *old.share_token_ro : std::string();
  in.locked = old.locked;
  in.schedule = old.schedule;
  in.bg_color = old.bg_color;
  // A pinned size stays; otherwise the daemon's default size.
  in.cols = old.pinned_cols.value_or(ctx.default_cols);
  in.rows = old.pinned_rows.value_or(ctx.default_rows);
  in.ssh_agent = old.ssh_agent;
  return in;
}

}  // namespace

bool respawn_tab(std::vector<Tab>& tabs, std::size_t index, std::size_t active, bool net_disabled,
                 NetAllowSettings allowlist, RequestStepContext& ctx) {
  Tab& old = tabs[index];
  TabSpawnInputs in = carried_inputs(old, ctx);
  (void)old.event_loop.shutdown();  // the old program ends with its event loop

  TabSpawnInputs retry = in;
  in.net_disabled = net_disabled;
  in.allowlist = std::move(allowlist);
  std::optional<Tab> fresh = spawn_with(std::move(in), ctx);
  const bool as_requested = fresh.has_value();
  if (!fresh) {
    // The old program has been told to stop: bring the tab back under the
    // settings it had rather than leave it without a shell.
    retry.net_disabled = old.net_disabled;
    retry.allowlist = NetAllowSettings{old.net_allow_presets, old.net_allow_domains, old.net_allow_cidrs};
    fresh = spawn_with(std::move(retry), ctx);
  }
  if (!fresh) return false;  // both spawns logged their failure; the old record stays

  Tab& tab = *fresh;
  tab.limits = old.limits;
  tab.badge = old.badge;
  tab.meta = old.meta;
  tab.context = old.context;
  tab.pinned_cols = old.pinned_cols;
  tab.pinned_rows = old.pinned_rows;
  if (ctx.groups) {
    ctx.groups->apply_limits(tab.id ? *tab.id : std::string(), tab.child_pid,
                             effective_limits(tab.limits, ctx.default_limits));
  }
  if (index == active) {
    tab.last_used_at = unix_millis_now();
    if (!tab.active_since) tab.active_since = std::chrono::steady_clock::now();
    replay_restored_output(tab);
  }
  tabs[index] = std::move(tab);  // releasing the old record stops its DNS client
  return as_requested;
}

}  // namespace quorvane::headless
