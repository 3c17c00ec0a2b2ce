/*
 * Restores the saved tabs at start-up, a slice at a time, or starts one first tab when none comes
 * back. The constructor takes the saved records and front index and removes stale firewall tables;
 * run_until calls restore_one for each record in file order until a deadline; finish hands out the
 * result. restore_one refuses a record whose table or leaf name is already taken, keeps records
 * that fail in `unspawned`, and paints saved screen text only on the front tab. respawn_tabs does
 * it all in one pass.
 */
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

}  // namespace

SavedTabRestore::SavedTabRestore(std::optional<model::SavedState> saved, const TabStartSettings& s) : settings_(s) {
  if (!saved) return;
  saved_active_ = saved->active;
  records_ = std::move(saved->tabs);
  QV_INFO(kLogTarget, "restoring {} tab(s) from saved state", records_.size());
  // The tables are deleted once for all saved ids, before any tab is spawned.
  if (s.spawn && s.spawn->isolation && !records_.empty()) {
    std::vector<std::string> ids;
    ids.reserve(records_.size());
    for (const model::TabState& rec : records_) ids.push_back(rec.id);
    s.spawn->isolation->nft_delete_tables_of(ids);
  }
}

bool SavedTabRestore::run_until(std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    restore_one(std::move(records_[next_]));
    ++next_;
    // The deadline is checked after each restore, so each call restores at least one record when
    // any is left.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Frees the moved-from records once every one was tried.
  if (done()) records_ = {};
  return done();
}

std::size_t SavedTabRestore::active_so_far() const {
  if (out_.tabs.empty()) return 0;
  // Clamped to the tabs back so far: a saved index 5 with 3 tabs back gives 2.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(saved_active_, static_cast<std::uint64_t>(out_.tabs.size() - 1)));
}

void SavedTabRestore::keep_unstarted(model::TabState rec) {
  QV_WARN(kLogTarget, kSavedTabKeptFormat, rec.name);
  out_.unspawned.push_back(std::move(rec));
}

void SavedTabRestore::restore_one(model::TabState rec) {
  const TabStartSettings& s = settings_;
  // Two tabs on one firewall table or control-group leaf would confine,
  // meter and kill each other.
  const std::string table = net_nft::nft_table_name(rec.id);
  const std::string leaf = cgroup::cgroup_leaf_name(rec.id);
  // Different ids can map to one name; only names of tabs that actually started are held.
  if (names_taken_.count(table) || names_taken_.count(leaf)) {
    std::string other;
    for (const Tab& t : out_.tabs) {
      const std::string id = daemon_state::text_of(t.id);
      if (net_nft::nft_table_name(id) == table || cgroup::cgroup_leaf_name(id) == leaf) other = daemon_state::text_of(t.name);
    }
    QV_WARN(kLogTarget, kSavedTabNameTakenFormat, rec.name, other);
    keep_unstarted(std::move(rec));
    return;
  }
  // What is written back if the tab cannot be started: the record as read
  // (its screen text is never part of tabs.json).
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
    // The tab count so far is the index this tab gets if it starts: with saved index 2 and two
    // tabs back, this one is the front tab. Its text leaves `rec` so it is not replayed as well.
    if (out_.tabs.size() == saved_active_) {
      paint_now = std::move(rec.output);
      rec.output.reset();
    }
  }
  if (rec.pinned_cols && rec.pinned_rows) {
    // A pin is used only when both sizes are saved, and is raised to at least 2 columns and 1 row.
    in.cols = std::max<std::uint16_t>(2, *rec.pinned_cols);
    in.rows = std::max<std::uint16_t>(1, *rec.pinned_rows);
  } else {
    in.cols = s.default_cols;
    in.rows = s.default_rows;
  }
  in.state = std::move(rec);

  auto tab = start_tab(std::move(in), s);
  if (!tab) {  // the spawner logged why
    keep_unstarted(std::move(kept));
    return;
  }
  // Names are reserved only after a start, so a failed record does not block a later one.
  names_taken_.insert(table);
  names_taken_.insert(leaf);
  // A non-read-only agent tab with a valid kind starts by running the daemon program with that
  // kind instead of its pending output.
  if (tab->agent_daemon && !s.read_only && tab->agent_kind && lib::valid_agent_kind(**tab->agent_kind)) {
    tab->startup_text = std::string(kDaemonAgentProgram) + " " + **tab->agent_kind;
    tab->pending_output.reset();
  }
  apply_group_limits(s, *tab, effective_limits(tab->limits, s.default_limits));
  if (paint_now) {
    QV_DEBUG(kLogTarget, "restoring {} chars of output for '{}'", paint_now->size(),
             daemon_state::text_of(tab->name));
    // Painted after the limits are applied, and only when the tab has a terminal.
    if (tab->terminal) feed_saved_output(*tab->terminal, *paint_now);
  }
  out_.tabs.push_back(std::move(*tab));
}

lib::Result<RespawnResult> SavedTabRestore::finish() {
  RespawnResult out = std::move(out_);
  out_ = {};
  if (!out.tabs.empty()) {
    // Clamped like active_so_far; active_since is set only when the front tab lacks one.
    out.active = static_cast<std::size_t>(
        std::min<std::uint64_t>(saved_active_, static_cast<std::uint64_t>(out.tabs.size() - 1)));
    Tab& front = out.tabs[out.active];
    front.last_used_at = unix_millis_now();
    if (!front.active_since) front.active_since = std::chrono::steady_clock::now();
    return out;
  }
  const TabStartSettings& s = settings_;
  // Reached when every record failed or none was saved; `unspawned` is still carried in `out`.
  auto tab = start_tab(new_tab_inputs(std::string(kFirstTabName), s), s);
  if (!tab) return lib::make_error(std::string(kInitialSpawnFailed));
  apply_group_limits(s, *tab, s.default_limits);
  tab->last_used_at = unix_millis_now();
  if (!tab->active_since) tab->active_since = std::chrono::steady_clock::now();
  out.tabs.push_back(std::move(*tab));
  out.active = 0;
  return out;
}

lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& s) {
  SavedTabRestore restore(std::move(saved), s);
  // The largest time point means the loop stops only when every record was tried.
  restore.run_until(std::chrono::steady_clock::time_point::max());
  return restore.finish();
}

}  // namespace quorvane::headless
