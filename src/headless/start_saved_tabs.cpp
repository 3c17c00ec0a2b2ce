#include "headless/start_saved_tabs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_map>

#include "cgroup/tab_leaves.h"

#include "headless/confining_tables.h"
#include "headless/earlier_run.h"
#include "headless/log_sink.h"
#include "headless/read_saved_tabs.h"
#include "headless/request_settings.h"
#include "headless/request_step.h"
#include "headless/tab_env.h"
#include "headless/tab_io.h"
#include "headless/tab_state.h"
#include "lib/log.h"
#include "lib/validators.h"
#include "net_nft/rule_sets.h"

namespace quorvane::headless {
namespace {

// The members of a saved tab that the saves keep in per-tab files.
constexpr char kListedUptime[] = "uptime_secs";
constexpr char kListedEnergy[] = "energy_wh";

// Whether the saved tab's value as read carries `key` with a value.
bool listed_in(const model::OrderedJsonValue& value, const char* key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && !it->is_null();
}

bool is_daemon_agent(const model::TabState& rec, const TabStartSettings& s) {
  return rec.agent_daemon && !s.read_only && rec.agent_kind && lib::valid_agent_kind(*rec.agent_kind);
}

void apply_group_limits(const TabStartSettings& s, const Tab& tab, const model::TabResourceLimits& limits) {
  if (s.groups) s.groups->apply_limits(daemon_state::text_of(tab.id), tab.child_pid, limits);
}

}  // namespace

SavedTabRestore::SavedTabRestore(std::optional<model::SavedState> saved, const TabStartSettings& s) : settings_(s) {
  if (s.spawn && s.spawn->isolation) {
    // Tables of tabs closed since the last save go too (a kill before the
    // save), those of saved tabs before any of them starts.
    std::vector<std::string> ids;
    if (saved) {
      ids.reserve(saved->tabs.size());
      for (const model::TabState& rec : saved->tabs) ids.push_back(rec.id);
    }
    left_tables_ = s.spawn->isolation->nft_delete_tables_of(ids);
  }
  if (!saved) return;
  saved_active_ = saved->active;
  QV_INFO(kLogTarget, "restoring {} tab(s) from saved state", saved->tabs.size());
  if (s.spawn && !s.spawn_tab && !s.read_only) {
    // Before this run's tabs exist: each of them carries its saved id.
    std::set<std::string> ids;
    for (const model::TabState& rec : saved->tabs) ids.insert(rec.id);
    earlier_run_ids_ = ids_with_earlier_programs(agent_probe::live_proc(), ::getpid(), s.spawn->daemon_identity, ids);
  }
  launches_.reserve(saved->tabs.size());
  // Two tabs on one firewall table or control-group leaf would confine,
  // meter and kill each other: the first in file order keeps the name.
  std::unordered_map<std::string, std::string> names;
  const bool have_values = saved->tab_values.size() == saved->tabs.size();
  for (std::size_t i = 0; i < saved->tabs.size(); ++i) {
    model::TabState& rec = saved->tabs[i];
    Launch l;
    l.name = rec.name;
    if (have_values) {
      // As it stands in the file, so that members this build does not know
      // (or writes only when they differ from its defaults) stay.
      l.kept = std::move(saved->tab_values[i]);
      l.uptime_listed = rec.uptime_secs && listed_in(l.kept, kListedUptime);
      l.energy_listed = rec.energy_wh && listed_in(l.kept, kListedEnergy);
    } else {
      std::optional<std::string> output = std::move(rec.output);
      rec.output.reset();
      l.kept = model::to_ordered_json_tree(rec);
      rec.output = std::move(output);
    }
    const std::string table = net_nft::nft_table_name(rec.id);
    const std::string leaf = cgroup::cgroup_leaf_name(rec.id);
    if (auto it = names.find(table); it != names.end()) {
      l.clashes_with = it->second;
    } else if (auto it2 = names.find(leaf); it2 != names.end()) {
      l.clashes_with = it2->second;
    } else {
      names.emplace(table, rec.name);
      names.emplace(leaf, rec.name);
    }
    l.in.env = tab_base_env(rec.id, s.api_url, live_master_token(s), rec.tab_env, live_relay_env());
    if (rec.pinned_cols && rec.pinned_rows) {
      // A pin saved by a build that took any size is held to what the
      // resize route accepts: a huge grid would stall every tab. A small pin
      // stays as saved; only the terminal gets at least its smallest size.
      rec.pinned_cols = std::min<std::uint16_t>(*rec.pinned_cols, kMaxPinnedSide);
      rec.pinned_rows = std::min<std::uint16_t>(*rec.pinned_rows, kMaxPinnedSide);
      const PinnedSize size = pinned_terminal_size(*rec.pinned_cols, *rec.pinned_rows);
      l.in.cols = size.cols;
      l.in.rows = size.rows;
    } else {
      l.in.cols = s.default_cols;
      l.in.rows = s.default_rows;
    }
    // The saved screen text is read later, on the tab's reader thread once
    // the daemon answers (or by whoever wants it first). The screen of an
    // agent that ran as a daemon is not shown again: the agent is started
    // anew and draws its own.
    if (!is_daemon_agent(rec, s)) l.in.carried = saved_text_of(rec, l.in.cols, l.in.rows);
    rec.output.reset();
    l.in.state = std::move(rec);
    launches_.push_back(std::move(l));
  }
  if (s.spawn && s.spawn->isolation) {
    // Each load of a metering table reads the whole ruleset: one load per
    // tab would cost the square of the tab count. The tables of the tabs
    // that come back are loaded a batch at a time instead. (The list does
    // not grow any more: the addresses hold.)
    for (Launch& l : launches_) {
      l.in.defer_metering = [at = &l](const std::string& leaf) { at->metering_leaf = leaf; };
    }
    confining_batches_.assign((launches_.size() + kConfiningBatch - 1) / kConfiningBatch, BatchLoad::kNotYet);
  }
  start_launchers();
}

SavedTabRestore::~SavedTabRestore() {
  stop_launchers();
  let_tables_load();
  // Whatever stopped the start-up, no reader waits for ever.
  text_gate_->open();
}

CarriedText SavedTabRestore::saved_text_of(model::TabState& rec, std::uint16_t cols, std::uint16_t rows) const {
  std::function<std::optional<std::string>()> read;
  if (rec.output) {
    // A text tabs.json itself carried (this daemon never writes one).
    read = [text = std::make_shared<std::string>(std::move(*rec.output))]() -> std::optional<std::string> {
      return std::move(*text);
    };
  } else if (settings_.open_saved_text) {
    // Opened now, under the name its files lie under; read later.
    read = settings_.open_saved_text(model::files_name_of(rec), carried_text_bound(cols, rows));
  } else {
    return CarriedText();
  }
  return CarriedText::read_later(std::move(read), carried_text_bound(cols, rows), text_gate_);
}

void SavedTabRestore::let_texts_be_read() { text_gate_->open(); }

void SavedTabRestore::start_launchers() {
  // The test seam spawns whole tabs itself; one tab needs no helpers.
  if (!settings_.spawn || settings_.spawn_tab || launches_.size() < 2) return;
  const std::size_t count = std::min(kLaunchers, launches_.size());
  for (std::size_t i = 0; i < count; ++i) {
    try {
      launchers_.emplace_back([this] { launcher_loop(); });
    } catch (const std::system_error&) {
      break;  // fewer launchers; with none every tab starts on the caller's thread
    }
  }
}

void SavedTabRestore::launcher_loop() {
  for (;;) {
    std::size_t i;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [&] { return stopping_ || next_launch_ >= launches_.size() || next_launch_ < next_ + kLaunchAhead; });
      if (stopping_ || next_launch_ >= launches_.size()) return;
      i = next_launch_++;
    }
    std::optional<Tab> tab;
    try {
      const auto look = start_look(launches_[i]);
      load_confining_batch_of(i);
      if (look) launches_[i].in.folder = look->result();
      if (!launches_[i].clashes_with) tab = spawn_tab(std::move(launches_[i].in), *settings_.spawn);
    } catch (...) {
      // Out of memory while starting it: this tab stays out, as when its
      // program cannot start.
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      launches_[i].tab = std::move(tab);
      launches_[i].ready = true;
    }
    cv_.notify_all();
  }
}

void SavedTabRestore::load_confining_batch_of(std::size_t i) {
  const std::size_t batch = i / kConfiningBatch;
  {
    std::unique_lock<std::mutex> g(mu_);
    if (batch >= confining_batches_.size()) return;  // no isolation
    if (confining_batches_[batch] != BatchLoad::kNotYet) {
      cv_.wait(g, [&] { return confining_batches_[batch] == BatchLoad::kLoaded; });
      return;
    }
    confining_batches_[batch] = BatchLoad::kLoading;
  }
  // The tabs of the batch are taken by no thread until it is loaded.
  try {
    std::vector<TabSpawnInputs*> ins;
    const std::size_t end = std::min(launches_.size(), (batch + 1) * kConfiningBatch);
    for (std::size_t j = batch * kConfiningBatch; j < end; ++j) {
      if (!launches_[j].clashes_with) ins.push_back(&launches_[j].in);
    }
    preload_confining_tables(ins, *settings_.spawn->isolation);
  } catch (...) {
    // Out of memory: the tabs without an outcome load their own tables.
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    confining_batches_[batch] = BatchLoad::kLoaded;
  }
  cv_.notify_all();
}

void SavedTabRestore::stop_launchers() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : launchers_) t.join();
  launchers_.clear();
}

void SavedTabRestore::let_tables_load() {
  tables_may_load_ = true;
  if (!left_tables_.empty() && settings_.spawn && settings_.spawn->isolation) {
    settings_.spawn->isolation->nft_delete_left_tables(left_tables_);
    left_tables_.clear();
  }
  load_pending_metering();
}

void SavedTabRestore::load_pending_metering() {
  if (!tables_may_load_ || pending_metering_.empty() || !settings_.spawn || !settings_.spawn->isolation) return;
  (void)settings_.spawn->isolation->nft_apply_metering_all(pending_metering_);
  pending_metering_.clear();
}

std::shared_ptr<const lib::FolderLooks::Pending> SavedTabRestore::start_look(Launch& l) {
  lib::FolderLooks* folders = settings_.spawn && !settings_.spawn_tab ? settings_.spawn->folders : nullptr;
  const std::optional<std::string>& cwd = l.in.state.cwd;
  if (!folders || !cwd || cwd->empty() || l.clashes_with) return nullptr;
  auto look = folders->start(*cwd, std::chrono::steady_clock::now() + kFolderAnswerBound);
  {
    std::lock_guard<std::mutex> g(mu_);
    l.look = look;
  }
  cv_.notify_all();
  return look;
}

bool SavedTabRestore::run_until(std::chrono::steady_clock::time_point deadline) {
  waits_on_folder_ = false;
  while (!done()) {
    if (!restore_next(deadline)) {
      waits_on_folder_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Once the daemon answers, the tabs of a slice are listed metered.
  load_pending_metering();
  if (done()) {
    stop_launchers();
    launches_.clear();
    next_ = 0;
  }
  return done();
}

std::size_t SavedTabRestore::active_so_far() const {
  if (out_.tabs.empty()) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(saved_active_, static_cast<std::uint64_t>(out_.tabs.size() - 1)));
}

bool SavedTabRestore::restore_next(std::chrono::steady_clock::time_point deadline) {
  const TabStartSettings& s = settings_;
  Launch& l = launches_[next_];
  std::optional<Tab> tab;
  {
    std::unique_lock<std::mutex> g(mu_);
    // Without launchers, or when none has taken this tab yet, it starts
    // here (and no launcher takes it any more).
    if (!launchers_.empty() && !l.taken_here) {
      if (next_launch_ > next_) {
        // A launcher has it: waited for, though not past the deadline
        // while its folder has not answered.
        while (!l.ready) {
          if (deadline == std::chrono::steady_clock::time_point::max()) {
            cv_.wait(g);
          } else if (std::chrono::steady_clock::now() < deadline) {
            cv_.wait_until(g, deadline);
          } else if (l.look && !l.look->settled()) {
            return false;
          } else {
            cv_.wait_for(g, kFolderRecheck);
          }
        }
      } else {
        next_launch_ = next_ + 1;
      }
    }
    l.taken_here = !l.ready;
  }
  if (l.ready) {
    tab = std::move(l.tab);
  } else {
    if (!l.look) start_look(l);
    if (l.look && !l.look->wait_until(deadline)) return false;
    load_confining_batch_of(next_);
    if (l.look) l.in.folder = l.look->result();
    if (!l.clashes_with) tab = start_tab(std::move(l.in), s);
  }
  l.tab.reset();
  {
    std::lock_guard<std::mutex> g(mu_);
    l.look.reset();
    ++next_;
  }
  cv_.notify_all();
  if (!tab) {  // the spawner logged why, unless the names clash
    if (l.clashes_with) QV_WARN(kLogTarget, kSavedTabNameTakenFormat, l.name, *l.clashes_with);
    QV_WARN(kLogTarget, kSavedTabKeptFormat, l.name);
    out_.unspawned.push_back(std::move(l.kept));
    return true;
  }
  // Its uptime and energy files hold what the tab was restored with (none
  // reads as 0): nothing to write until they move on. Values that came
  // from the list alone are on disk only once written to those files.
  if (l.uptime_listed) {
    tab->uptime_saved.reset();
  } else {
    tab->uptime_saved = tab->uptime_base_secs;
  }
  if (l.energy_listed) tab->energy_wh_saved.reset();
  // The spawn cut the carried text to what the terminal keeps and began the
  // tab's store with it. The front tab's is painted at once, in front of
  // whatever the new program printed already; the others' waits for their
  // first activation.
  if (tab->agent_daemon && !s.read_only && tab->agent_kind && lib::valid_agent_kind(**tab->agent_kind)) {
    tab->startup_text = std::string(kDaemonAgentProgram) + " " + **tab->agent_kind;
  }
  apply_group_limits(s, *tab, effective_limits(tab->limits, s.default_limits));
  // Saved limits that no control group can hold are named once, now.
  if (any_limit(tab->limits)) {
    if (const std::optional<std::string> refusal = limits_refusal(s.groups)) {
      QV_WARN(kLogTarget, kLimitsNotApplied, daemon_state::text_of(tab->name), *refusal);
    }
  }
  tab->earlier_run_programs = earlier_run_ids_.count(daemon_state::text_of(tab->id)) > 0;
  // The front tab's saved text is painted once it has been read (the main
  // loop looks at each pass). No tab has a job yet.
  if (out_.tabs.size() == saved_active_) replay_restored_output(*tab, nullptr);
  if (l.metering_leaf) {
    pending_metering_.emplace_back(daemon_state::text_of(tab->id), std::move(*l.metering_leaf));
    l.metering_leaf.reset();
  }
  out_.tabs.push_back(std::move(*tab));
  if (pending_metering_.size() >= kMeteringBatch) load_pending_metering();
  return true;
}

lib::Result<RespawnResult> SavedTabRestore::finish() {
  RespawnResult out = std::move(out_);
  out_ = {};
  if (!out.tabs.empty()) {
    out.active = static_cast<std::size_t>(
        std::min<std::uint64_t>(saved_active_, static_cast<std::uint64_t>(out.tabs.size() - 1)));
    Tab& front = out.tabs[out.active];
    front.last_used_at = unix_millis_now();
    if (!front.active_since) front.active_since = std::chrono::steady_clock::now();
    return out;
  }
  const TabStartSettings& s = settings_;
  auto tab = start_tab(new_tab_inputs(first_tab_name(out.unspawned), s), s);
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
  restore.let_texts_be_read();
  restore.let_tables_load();
  restore.run_until(std::chrono::steady_clock::time_point::max());
  return restore.finish();
}

}  // namespace quorvane::headless
