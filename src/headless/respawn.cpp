#include "headless/respawn.h"

#include <algorithm>
#include <chrono>

#include "headless/log_sink.h"
#include "headless/request_step.h"
#include "headless/tab_env.h"
#include "headless/tab_io.h"
#include "lib/log.h"
#include "lib/token_file.h"
#include "lib/process_flags.h"
#include "lib/validators.h"
#include "lib/zlib_util.h"
#include "model/uuid.h"

namespace quorvane::headless {
namespace {

RelayEnvSource relay_env() {
  RelayEnvSource relay;
  relay.forced = lib::relay_forced().load();
  relay.load_relay_token = [] { return lib::instance_relay_token(); };
  return relay;
}

std::optional<Tab> do_spawn(TabSpawnInputs in, const RespawnInputs& ri) {
  if (ri.spawn_tab) return ri.spawn_tab(std::move(in));
  if (ri.spawn) return spawn_tab(std::move(in), *ri.spawn);
  return std::nullopt;
}

void apply_group_limits(const RespawnInputs& ri, const Tab& tab, const model::TabResourceLimits& limits) {
  if (ri.groups) ri.groups->apply_limits(tab.id ? *tab.id : std::string(), tab.child_pid, limits);
}

}  // namespace

lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const RespawnInputs& ri) {
  RespawnResult out;
  if (saved) {
    QV_INFO(kLogTarget, "restoring {} tab(s) from saved state", saved->tabs.size());
    for (auto& rec : saved->tabs) {
      TabSpawnInputs in;
      in.cwd = rec.cwd;
      OrderedEnv own_env(rec.tab_env.begin(), rec.tab_env.end());
      in.env = tab_base_env(rec.id, ri.api_url, ri.master_token, own_env, relay_env());
      std::optional<std::string> paint_now;
      if (rec.output) {
        in.output_crc = lib::crc32(std::string_view(*rec.output));
        if (out.tabs.size() == saved->active) {
          paint_now = rec.output;
        } else {
          in.output = rec.output;
        }
      }
      if (rec.pinned_cols && rec.pinned_rows) {
        in.cols = std::max<std::uint16_t>(2, *rec.pinned_cols);
        in.rows = std::max<std::uint16_t>(1, *rec.pinned_rows);
      } else {
        in.cols = ri.default_cols;
        in.rows = ri.default_rows;
      }
      in.uptime_secs = rec.uptime_secs.value_or(0);
      in.energy_wh = rec.energy_wh.value_or(0);
      in.id = rec.id;
      in.name = rec.name;
      in.colors_enabled = rec.colors_enabled;
      in.agent_session_id = rec.agent_session_id;
      in.agent_kind = rec.agent_kind;
      in.agent_plan_mode = rec.agent_plan_mode;
      in.tab_env = own_env;
      in.share_token_rw = rec.share_token_rw;
      in.share_token_ro = rec.share_token_ro;
      in.locked = rec.locked;
      in.schedule = rec.schedule;
      in.bg_color = rec.bg_color;
      in.net_disabled = rec.net_disabled;
      in.allowlist = NetAllowSettings{rec.net_allow_presets, rec.net_allow_domains, rec.net_allow_cidrs};
      in.ssh_agent = rec.ssh_agent;

      auto tab = do_spawn(std::move(in), ri);
      if (!tab) continue;  // the spawner logged it
      tab->limits = rec.limits;
      if (!rec.meta.empty()) tab->meta = rec.meta;
      tab->badge = rec.badge;
      tab->pinned_cols = rec.pinned_cols;
      tab->pinned_rows = rec.pinned_rows;
      tab->last_used_at = rec.last_used_at;
      tab->agent_daemon = rec.agent_daemon;
      if (rec.agent_daemon && !ri.read_only && rec.agent_kind && lib::valid_agent_kind(*rec.agent_kind)) {
        tab->startup_text = std::string(kDaemonAgentProgram) + " " + *rec.agent_kind;
        tab->pending_output.reset();
      }
      apply_group_limits(ri, *tab, effective_limits(tab->limits, ri.default_limits));
      if (paint_now) {
        QV_DEBUG(kLogTarget, "restoring {} chars of output for '{}'", paint_now->size(), rec.name);
        if (tab->terminal) feed_saved_output(*tab->terminal, *paint_now);
      }
      out.tabs.push_back(std::move(*tab));
    }
    if (!out.tabs.empty()) {
      out.active = static_cast<std::size_t>(
          std::min<std::uint64_t>(saved->active, static_cast<std::uint64_t>(out.tabs.size() - 1)));
      Tab& front = out.tabs[out.active];
      front.last_used_at = unix_millis_now();
      if (!front.active_since) front.active_since = std::chrono::steady_clock::now();
    }
  }
  if (!out.tabs.empty()) return out;

  TabSpawnInputs in;
  in.id = model::new_uuid_v4();
  in.env = tab_base_env(in.id, ri.api_url, ri.master_token, {}, relay_env());
  in.name = std::string(kFirstTabName);
  in.colors_enabled = true;
  in.cols = ri.default_cols;
  in.rows = ri.default_rows;
  in.allowlist = ri.default_allow;
  auto tab = do_spawn(std::move(in), ri);
  if (!tab) return lib::make_error(std::string(kInitialSpawnFailed));
  apply_group_limits(ri, *tab, ri.default_limits);
  tab->last_used_at = unix_millis_now();
  if (!tab->active_since) tab->active_since = std::chrono::steady_clock::now();
  out.tabs.push_back(std::move(*tab));
  out.active = 0;
  return out;
}

}  // namespace quorvane::headless
