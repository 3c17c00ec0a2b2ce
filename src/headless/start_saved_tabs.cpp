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

// Ends a tab that was started and is never listed, as a stop ends the
// listed ones: its terminal, every program of its control group, and its
// SSH agent (the next start gives it a fresh one). Its network table stays
// for its saved record, as a listed tab's does.
void end_unlisted_tab(Tab& tab, const TabStartSettings& s) {
  (void)tab.event_loop.shutdown();
  const std::string id = daemon_state::text_of(tab.id);
  if (s.groups) s.groups->kill_tab(id);
  if (s.spawn && s.spawn->isolation) s.spawn->isolation->ssh_agent_stop(id);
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
  left_ = launches_.size();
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
  std::unique_lock<std::mutex> g(sync_->mu);
  for (;;) {
    if (stopping_) return;
    if (work_once(g)) continue;
    if (next_look_ >= launches_.size() && looking_.empty() && spawnable_.empty()) return;  // all taken
    // Woken by a look that settled, a tab added (room ahead) or the stop;
    // the earliest look's bound is looked at should nobody tell of it.
    const auto due = next_look_due();
    if (due == std::chrono::steady_clock::time_point::max()) {
      sync_->cv.wait(g);
    } else {
      sync_->cv.wait_until(g, due);
    }
  }
}

void SavedTabRestore::take_settled_looks() {
  auto settle = [&](std::size_t i) {
    Launch& l = launches_[i];
    // A look that told of itself before its starter kept it is looked at
    // by the starter.
    if (l.stage != Stage::kLooking || !l.look_started || (l.look && !l.look->settled())) return;
    l.stage = Stage::kSpawnable;
    spawnable_.insert(i);
  };
  for (const std::size_t i : std::exchange(sync_->settled, {})) settle(i);
  // Should nobody tell (no watching thread): the earliest look under way,
  // whose bound passes first.
  while (!looking_.empty()) {
    const std::size_t i = looking_.front();
    settle(i);
    if (launches_[i].stage == Stage::kLooking) break;
    looking_.pop_front();
  }
}

std::chrono::steady_clock::time_point SavedTabRestore::next_look_due() const {
  for (const std::size_t i : looking_) {
    const Launch& l = launches_[i];
    if (l.stage == Stage::kLooking && l.look_started && l.look) return l.look->deadline();
  }
  return std::chrono::steady_clock::time_point::max();
}

bool SavedTabRestore::work_once(std::unique_lock<std::mutex>& g) {
  take_settled_looks();
  // Every folder is looked into first, side by side: starting a look only
  // starts a small process.
  if (next_look_ < launches_.size()) {
    const std::size_t i = next_look_++;
    g.unlock();
    std::shared_ptr<const lib::FolderLooks::Pending> look;
    try {
      look = start_look(i);
    } catch (...) {
      // Out of memory: the tab is spawned without a look, as one whose
      // folder did not answer.
    }
    g.lock();
    Launch& l = launches_[i];
    l.look = look;
    l.look_started = true;
    if (l.stage == Stage::kLooking) {
      if (!look || look->settled()) {
        l.stage = Stage::kSpawnable;
        spawnable_.insert(i);
      } else {
        looking_.push_back(i);
      }
    }
    // The caller may be waiting to know whether the next tab to list waits
    // for its look.
    sync_->cv.notify_all();
    return true;
  }
  if (spawnable_.empty()) return false;
  const std::size_t i = *spawnable_.begin();
  // Ahead of the tabs waiting to be added, a few at most; one they wait for
  // is always started.
  const bool waited_for = !spawned_.empty() && i < *spawned_.begin();
  if (!waited_for && spawned_.size() + spawning_.size() >= kLaunchAhead) return false;
  spawnable_.erase(spawnable_.begin());
  launches_[i].stage = Stage::kSpawning;
  spawning_.insert(i);
  g.unlock();
  std::optional<Tab> tab = spawn_launch(i);
  g.lock();
  spawning_.erase(i);
  launches_[i].tab = std::move(tab);
  launches_[i].stage = Stage::kSpawned;
  spawned_.insert(i);
  sync_->cv.notify_all();
  return true;
}

std::optional<Tab> SavedTabRestore::spawn_launch(std::size_t i) {
  Launch& l = launches_[i];
  try {
    load_confining_batch_of(i);
    // Settled: its answer, or "no answer", at once.
    if (l.look) l.in.folder = l.look->result();
    if (l.clashes_with) return std::nullopt;
    return start_tab(std::move(l.in), settings_);
  } catch (...) {
    // Out of memory while starting it: this tab stays out, as when its
    // program cannot start.
    return std::nullopt;
  }
}

void SavedTabRestore::load_confining_batch_of(std::size_t i) {
  const std::size_t batch = i / kConfiningBatch;
  {
    std::unique_lock<std::mutex> g(sync_->mu);
    if (batch >= confining_batches_.size()) return;  // no isolation
    if (confining_batches_[batch] != BatchLoad::kNotYet) {
      sync_->cv.wait(g, [&] { return confining_batches_[batch] == BatchLoad::kLoaded; });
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
    std::lock_guard<std::mutex> g(sync_->mu);
    confining_batches_[batch] = BatchLoad::kLoaded;
  }
  sync_->cv.notify_all();
}

void SavedTabRestore::stop_launchers() {
  {
    std::lock_guard<std::mutex> g(sync_->mu);
    stopping_ = true;
  }
  sync_->cv.notify_all();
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

std::shared_ptr<const lib::FolderLooks::Pending> SavedTabRestore::start_look(std::size_t i) {
  lib::FolderLooks* folders = settings_.spawn && !settings_.spawn_tab ? settings_.spawn->folders : nullptr;
  Launch& l = launches_[i];
  const std::optional<std::string>& cwd = l.in.state.cwd;
  if (!folders || !cwd || cwd->empty() || l.clashes_with) return nullptr;
  return folders->start(*cwd, std::chrono::steady_clock::now() + kFolderAnswerBound, [sync = sync_, i] {
    {
      std::lock_guard<std::mutex> g(sync->mu);
      sync->settled.push_back(i);
    }
    sync->cv.notify_all();
  });
}

bool SavedTabRestore::run_until(std::chrono::steady_clock::time_point deadline) {
  waits_on_folder_ = false;
  bool tried = false;
  std::unique_lock<std::mutex> g(sync_->mu);
  while (!done()) {
    if (tried && std::chrono::steady_clock::now() >= deadline) break;
    if (const std::optional<std::size_t> next = next_to_add()) {
      const std::size_t i = *next;
      spawned_.erase(i);
      std::optional<Tab> tab = std::move(launches_[i].tab);
      launches_[i].tab.reset();
      g.unlock();
      sync_->cv.notify_all();  // room ahead for the launchers
      add_spawned(i, std::move(tab));
      tried = true;
      g.lock();
      continue;
    }
    if (launchers_.empty() && work_once(g)) continue;
    take_settled_looks();
    // The next tab to list waits for nothing but its folder's look.
    const Launch& next_in_order = launches_[settled_prefix_];
    const bool only_looks = next_in_order.stage == Stage::kLooking && next_in_order.look_started;
    auto until = deadline;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (tried || only_looks) {
        waits_on_folder_ = only_looks;
        break;
      }
      // A tab on its way is waited for past the deadline, one at least per
      // call; looks never are.
      until = std::chrono::steady_clock::time_point::max();
    }
    if (launchers_.empty()) until = std::min(until, next_look_due());
    if (until == std::chrono::steady_clock::time_point::max()) {
      sync_->cv.wait(g);
    } else {
      sync_->cv.wait_until(g, until);
    }
  }
  g.unlock();
  // Once the daemon answers, the tabs of a slice are listed metered.
  load_pending_metering();
  if (done()) stop_launchers();
  return done();
}

std::optional<std::size_t> SavedTabRestore::next_to_add() const {
  // Listed in the saved order only: a tab spawned early waits for those
  // saved before it, a look under way for its bound at most.
  if (spawned_.empty() || *spawned_.begin() != settled_prefix_) return std::nullopt;
  return settled_prefix_;
}

void SavedTabRestore::stop() {
  stop_launchers();  // they never wait on a look
  std::vector<std::pair<std::size_t, std::optional<Tab>>> spawned;
  std::vector<Tab> unlisted;
  std::size_t left_out = 0;
  {
    std::lock_guard<std::mutex> g(sync_->mu);
    // The tabs spawned next in the saved order are listed. One spawned
    // behind a tab that is not back stays saved as it was read, in its
    // place, and its programs end now: listed behind the gap, it would be
    // saved in front of the tab it was saved after.
    std::size_t next = settled_prefix_;
    for (const std::size_t i : spawned_) {
      Launch& l = launches_[i];
      if (i == next) {
        spawned.emplace_back(i, std::move(l.tab));
        ++next;
        continue;
      }
      if (l.tab) unlisted.push_back(std::move(*l.tab));
      l.tab.reset();
      l.stage = Stage::kLeftOut;
      ++left_out;
    }
    spawned_.clear();
    for (Launch& l : launches_) {
      if (l.stage == Stage::kLooking || l.stage == Stage::kSpawnable) {
        l.stage = Stage::kLeftOut;
        ++left_out;
      }
    }
    spawnable_.clear();
    looking_.clear();
    next_look_ = launches_.size();
  }
  for (auto& [i, tab] : spawned) add_spawned(i, std::move(tab));
  for (Tab& tab : unlisted) end_unlisted_tab(tab, settings_);
  left_ -= left_out;
  stopped_ = true;
  if (left_out > 0) QV_INFO(kLogTarget, kSavedTabsLeftAtStopFormat, left_out);
  load_pending_metering();
}

std::size_t SavedTabRestore::active_so_far() const {
  if (out_.tabs.empty()) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(saved_active_, static_cast<std::uint64_t>(out_.tabs.size() - 1)));
}

void SavedTabRestore::add_spawned(std::size_t i, std::optional<Tab> tab) {
  const TabStartSettings& s = settings_;
  Launch& l = launches_[i];
  --left_;
  const bool listed = tab.has_value();
  if (!listed) {  // the spawner logged why, unless the names clash
    if (l.clashes_with) QV_WARN(kLogTarget, kSavedTabNameTakenFormat, l.name, *l.clashes_with);
    QV_WARN(kLogTarget, kSavedTabKeptFormat, l.name);
  } else {
    // Its uptime and energy files hold what the tab was restored with
    // (none reads as 0): nothing to write until they move on. Values that
    // came from the list alone are on disk only once written to those
    // files.
    if (l.uptime_listed) {
      tab->uptime_saved.reset();
    } else {
      tab->uptime_saved = tab->uptime_base_secs;
    }
    if (l.energy_listed) tab->energy_wh_saved.reset();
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
    if (l.metering_leaf) {
      pending_metering_.emplace_back(daemon_state::text_of(tab->id), std::move(*l.metering_leaf));
      l.metering_leaf.reset();
    }
    // Behind every tab listed so far: those are all saved before it.
    out_.tabs.push_back(std::move(*tab));
  }
  {
    std::lock_guard<std::mutex> g(sync_->mu);
    l.stage = listed ? Stage::kAdded : Stage::kLeftOut;
    l.look.reset();
  }
  // The spawn cut the carried text to what the terminal keeps and began the
  // tab's store with it. The front tab's (the one that lands at the saved
  // front index once every tab before it is back or left out) is painted at
  // once, in front of whatever the new program printed already; the
  // others' waits for their first activation. The main loop looks at each
  // pass whether it has been read. No tab has a job yet.
  for (;;) {
    Stage stage;
    {
      std::lock_guard<std::mutex> g(sync_->mu);
      if (settled_prefix_ >= launches_.size()) break;
      stage = launches_[settled_prefix_].stage;
    }
    if (stage != Stage::kAdded && stage != Stage::kLeftOut) break;
    if (stage == Stage::kAdded) {
      if (listed_in_prefix_ == saved_active_) replay_restored_output(out_.tabs[listed_in_prefix_], nullptr);
      ++listed_in_prefix_;
    }
    ++settled_prefix_;
  }
  if (pending_metering_.size() >= kMeteringBatch) load_pending_metering();
}

lib::Result<RespawnResult> SavedTabRestore::finish() {
  RespawnResult out = std::move(out_);
  out_ = {};
  // The saved tabs not started, as they were read, in file order.
  for (Launch& l : launches_) {
    if (l.stage == Stage::kLeftOut) out.unspawned.push_back(std::move(l.kept));
  }
  launches_.clear();
  // A start-up that stops makes no first tab: the saved ones stay saved.
  if (out.tabs.empty() && stopped_) return out;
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
