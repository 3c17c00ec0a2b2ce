#include "headless/respawn.h"

#include <algorithm>
#include <chrono>

#include "cgroup/tab_leaves.h"
#include "headless/log_sink.h"
#include "headless/request_step.h"
#include "headless/tab_env.h"
#include "headless/tab_io.h"
#include "headless/tab_state.h"
#include "lib/log.h"
#include "lib/validators.h"
#include "lib/zlib_util.h"
#include "net_nft/rule_sets.h"

namespace quorvane::headless {
namespace {

void apply_group_limits(const TabStartSettings& s, const Tab& tab, const model::TabResourceLimits& limits) {
  if (s.groups) s.groups->apply_limits(daemon_state::text_of(tab.id), tab.child_pid, limits);
}

// A started tab whose firewall table or control-group leaf the id would
// share: two tabs on one name would confine, meter and kill each other.
const Tab* name_taken(const std::vector<Tab>& started, const std::string& id) {
  const std::string table = net_nft::nft_table_name(id);
  const std::string leaf = cgroup::cgroup_leaf_name(id);
  for (const Tab& t : started) {
    const std::string other = daemon_state::text_of(t.id);
    if (net_nft::nft_table_name(other) == table || cgroup::cgroup_leaf_name(other) == leaf) return &t;
  }
  return nullptr;
}

void keep_unstarted(RespawnResult& out, model::TabState rec) {
  QV_WARN(kLogTarget, kSavedTabKeptFormat, rec.name);
  out.unspawned.push_back(std::move(rec));
}

}  // namespace

lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& s) {
  RespawnResult out;
  if (saved) {
    QV_INFO(kLogTarget, "restoring {} tab(s) from saved state", saved->tabs.size());
    for (auto& rec : saved->tabs) {
      if (const Tab* other = name_taken(out.tabs, rec.id)) {
        QV_WARN(kLogTarget, kSavedTabNameTakenFormat, rec.name, daemon_state::text_of(other->name));
        keep_unstarted(out, std::move(rec));
        continue;
      }
      // What is written back if the tab cannot be started: the record as
      // read (its screen text is never part of tabs.json).
      std::optional<std::string> output = std::move(rec.output);
      rec.output.reset();
      model::TabState kept = rec;
      rec.output = std::move(output);
      TabSpawnInputs in;
      in.env = tab_base_env(rec.id, s.api_url, live_master_token(s), rec.tab_env, live_relay_env());
      // The active tab's text is painted at once; the others' is replayed on
      // their first activation.
      std::optional<std::string> paint_now;
      if (rec.output) {
        in.output_crc = lib::crc32(std::string_view(*rec.output));
        if (out.tabs.size() == saved->active) {
          paint_now = std::move(rec.output);
          rec.output.reset();
        }
      }
      if (rec.pinned_cols && rec.pinned_rows) {
        in.cols = std::max<std::uint16_t>(2, *rec.pinned_cols);
        in.rows = std::max<std::uint16_t>(1, *rec.pinned_rows);
      } else {
        in.cols = s.default_cols;
        in.rows = s.default_rows;
      }
      in.state = std::move(rec);

      auto tab = start_tab(std::move(in), s);
      if (!tab) {  // the spawner logged why
        keep_unstarted(out, std::move(kept));
        continue;
      }
      if (tab->agent_daemon && !s.read_only && tab->agent_kind && lib::valid_agent_kind(**tab->agent_kind)) {
        tab->startup_text = std::string(kDaemonAgentProgram) + " " + **tab->agent_kind;
        tab->pending_output.reset();
      }
      apply_group_limits(s, *tab, effective_limits(tab->limits, s.default_limits));
      if (paint_now) {
        QV_DEBUG(kLogTarget, "restoring {} chars of output for '{}'", paint_now->size(),
                 daemon_state::text_of(tab->name));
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

  auto tab = start_tab(new_tab_inputs(std::string(kFirstTabName), s), s);
  if (!tab) return lib::make_error(std::string(kInitialSpawnFailed));
  apply_group_limits(s, *tab, s.default_limits);
  tab->last_used_at = unix_millis_now();
  if (!tab->active_since) tab->active_since = std::chrono::steady_clock::now();
  out.tabs.push_back(std::move(*tab));
  out.active = 0;
  return out;
}

}  // namespace quorvane::headless
