#include "headless/snapshot_refresh.h"

#include <chrono>
#include <optional>

#include "agent_probe/probe_clock.h"
#include "daemon_state/queued_corrections.h"
#include "headless/net_meter_link.h"
#include "headless/preview_cache.h"
#include "headless/snapshot_figures.h"
#include "storage/folder_styles.h"

namespace quorvane::headless {
namespace {

daemon_state::SharedText empty_text() {
  static const auto* e = new daemon_state::SharedText(daemon_state::make_shared_text(std::string()));
  return *e;
}

}  // namespace

daemon_state::TabSnapshot build_tab_snapshot(Tab& tab, std::string_view default_color, Instant now) {
  daemon_state::TabSnapshot s;
  const std::uint64_t output_len = tab.ring ? pty_ring::pty_ring_total_len(*tab.ring) : 0;
  const std::uint64_t viewers = tab.viewers ? tab.viewers->load() : 0;
  const PreviewCache& cache = refresh_preview_cache(tab, output_len, viewers);
  s.preview = cache.preview ? cache.preview : empty_text();
  s.preview_cursor = cache.preview_cursor;
  s.preview_crc = cache.preview_crc;
  s.screen = cache.screen ? cache.screen : empty_text();
  s.screen_cursor = cache.screen_cursor;
  s.screen_crc = cache.screen_crc;
  s.grid_cursor = cache.grid_cursor;
  s.cols = cache.cols;
  s.rows = cache.rows;

  const std::uint64_t output_end = tab.output_end ? tab.output_end->load() : 0;
  if (output_end != tab.seen_output_end) {
    tab.seen_output_end = output_end;
    tab.last_output_at = now;
  }

  s.id = tab.id ? tab.id : empty_text();
  s.name = tab.name ? tab.name : empty_text();
  s.cwd = tab.cwd_text;
  s.cwd_reach = tab.folder_check.reach_of(tab.child_pid, tab.cwd);
  s.context = tab.context;
  s.agent_kind = tab.agent_kind;
  s.agent_session_id = tab.agent_session_id;
  s.agent_status = tab.agent_status;
  s.share_token_rw = tab.share_token_rw ? tab.share_token_rw : empty_text();
  s.share_token_ro = tab.share_token_ro ? tab.share_token_ro : empty_text();

  std::optional<std::string> cwd_plain;
  if (tab.cwd_text && *tab.cwd_text) cwd_plain = **tab.cwd_text;
  const auto style = storage::folder_style_for(cwd_plain);
  if (tab.bg_color) {
    s.color = daemon_state::make_shared_text(*tab.bg_color);
  } else if (style && style->color) {
    s.color = daemon_state::make_shared_text(*style->color);
  } else {
    s.color = daemon_state::make_shared_text(std::string(default_color));
  }
  if (tab.badge) {
    s.badge = daemon_state::make_shared_text(*tab.badge);
  } else if (style && style->badge) {
    s.badge = daemon_state::make_shared_text(*style->badge);
  }

  s.schedule = tab.schedule;
  s.locked = tab.locked;
  s.net_disabled = tab.net_disabled;
  s.net_allow_presets = tab.net_allow_presets;
  s.net_allow_domains = tab.net_allow_domains;
  s.net_allow_cidrs = tab.net_allow_cidrs;
  s.tab_env = std::map<std::string, std::string>(tab.tab_env.begin(), tab.tab_env.end());
  s.meta = tab.meta;
  s.pid = tab.child_pid > 0 ? static_cast<std::uint32_t>(tab.child_pid) : 0;

  const std::uint64_t heartbeat = tab.heartbeat_ms ? tab.heartbeat_ms->load() : 0;
  if (heartbeat != 0 && (!tab.last_used_at || heartbeat > *tab.last_used_at)) tab.last_used_at = heartbeat;
  s.last_used_at = tab.last_used_at;
  s.led = agent_led(tab, agent_probe::probe_clock().primed(), now);
  s.resident_memory_bytes = shown_resident_bytes(tab);
  s.uptime_secs = tab_uptime_secs(tab, now);
  s.dns = copy_dns_log(tab);
  s.connections = tab.connections;
  s.egress_bytes = tab.egress_bytes;
  s.denied_bytes = tab.denied_bytes;
  s.viewers = viewers;
  s.output = tab.ring;
  s.queued_input = tab.event_loop.queued_input();
  return s;
}

namespace {

bool same_text(const daemon_state::SharedText& a, const daemon_state::SharedText& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool same_folder(const std::optional<daemon_state::SharedText>& a, const std::optional<daemon_state::SharedText>& b) {
  if (!a || !b) return !a && !b;
  return same_text(*a, *b);
}

// True when the tabs themselves changed between two published lists: one
// created, closed, renamed or moved, another tab made active, or a tab
// shown in another folder (which a client that just moved a shell, or
// waits for a slow folder, polls the list for).
bool tab_set_changed(const std::vector<daemon_state::TabSnapshot>& before, std::size_t active_before,
                     const std::vector<daemon_state::TabSnapshot>& after, std::size_t active_after) {
  if (before.size() != after.size() || active_before != active_after) return true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!same_text(before[i].id, after[i].id) || !same_text(before[i].name, after[i].name) ||
        !same_folder(before[i].cwd, after[i].cwd)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void refresh_snapshot(std::vector<Tab>& tabs, std::size_t active_index, std::string_view default_color,
                      daemon_state::SharedState& shared, const daemon_state::PowerCells& power, bool fast_mode,
                      ResidentSampler* resident) {
  const Instant now = std::chrono::steady_clock::now();
  apply_net_meter_result(tabs, net_meter_state());
  maybe_start_net_meter(tabs, fast_mode, now);
  // What arrived since the last refresh is kept now.
  if (resident) apply_resident_figures(tabs, resident->take());
  std::vector<daemon_state::TabSnapshot> list;
  list.reserve(tabs.size());
  for (Tab& tab : tabs) list.push_back(build_tab_snapshot(tab, default_color, now));

  // The sampler's cells are copied before the shared state is locked: the
  // two locks are never held together.
  std::vector<daemon_state::PowerReading> readings;
  if (power.tab_watts) readings = power.tab_watts->snapshot();
  power::BatteryPercent battery;
  if (power.battery) battery = power.battery->snapshot();

  std::vector<daemon_state::TabSnapshot> old;
  shared.data().with([&](daemon_state::SharedStateData& d) {
    old.swap(d.snapshots);
    const std::size_t old_active = d.active_index;
    daemon_state::note_queued(d.queued, d.requests);
    daemon_state::keep_queued_corrections(old, list, d.queued);
    d.snapshots = std::move(list);
    d.active_index = active_index;
    shared.snapshot_generation()->fetch_add(1);
    // The cached body may lag behind the tabs' contents by the drop interval,
    // but never behind the set of tabs nor their folders: a client that just
    // created or renamed a tab, or moved its shell, polls the list for it.
    const bool tabs_changed = tab_set_changed(old, old_active, d.snapshots, active_index);
    if (tabs_changed || daemon_state::cached_body_drop_due(d, now)) {
      daemon_state::drop_cached_body(d, now);
    } else {
      d.cached_body_behind = d.cached_tabs_body != nullptr;
    }
    d.power_readings = std::move(readings);
    d.battery = battery;
  });
  // The trees due are sampled off this thread; asked once the list is out,
  // so that what the sampler shows at once lands on this list.
  if (resident) resident->ask(resident_asks(tabs));
  // The previous list is released here, outside the lock.
}

}  // namespace quorvane::headless
