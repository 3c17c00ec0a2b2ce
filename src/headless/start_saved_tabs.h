// Turning the saved tabs back into live ones at start-up, or creating the
// first tab when none results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "headless/tab.h"
#include "headless/tab_spawn.h"
#include "lib/result.h"
#include "model/saved_state.h"

namespace quorvane::headless {

inline constexpr std::string_view kFirstTabName = "Terminal";
inline constexpr std::string_view kInitialSpawnFailed = "headless: failed to spawn initial pty";
inline constexpr std::string_view kDaemonAgentProgram = "quorvane-headless";
inline constexpr std::string_view kSavedTabKeptFormat =
    "headless: saved tab '{}' could not be started; it stays in tabs.json";
inline constexpr std::string_view kSavedTabNameTakenFormat =
    "headless: saved tab '{}' would share its firewall table or control group with tab '{}'";

struct RespawnResult {
  std::vector<Tab> tabs;
  std::size_t active = 0;
  // The saved tabs that could not be started, each value as it was read
  // (unknown members included), in file order.
  std::vector<model::OrderedJsonValue> unspawned;
};

// The saved tabs spawned again a slice at a time, so that the start-up can
// publish the tabs that are back and let the API answer while the rest
// follow. The order, the painted front tab and the deferred texts are those
// of one pass over the whole file.
//
// Every saved tab's folder is looked into at once, side by side
// (lib/folder_look.h), and a tab is spawned as soon as its own look has
// answered or passed its bound. The tabs are listed in their saved order,
// each behind the ones listed before it, so that no listed tab's index ever
// moves (clients may address them as soon as they are listed): a tab back
// early waits for those saved before it, whose looks all run at once and
// settle within their bound, so that folders that do not answer cost the
// tabs after them one bound at most, however many are saved.
//
// With a spawn context the looks are started and the tabs spawned by a few
// launcher threads a little ahead of those being added: starting a program
// waits until it has been loaded, and those waits overlap. Each tab is
// spawned whole on one launcher; the list, the painted front tab, the
// start-up text and the limits are done here. The confining firewall
// tables (cut and allowlisted tabs) load kConfiningBatch tabs at a time (in
// file order), each batch in one go before any program of it starts; a tab
// whose table the batch could not load takes the fallback of a refused
// load.
class SavedTabRestore {
 public:
  // Removes, in one go, the firewall tables an earlier run left for the
  // saved tabs (through the spawn context's isolation, when there is one,
  // which also names the tables of this daemon left with no saved tab, for
  // let_tables_load),
  // and, when tabs are started for real and may be changed (not read-only),
  // looks once for programs an earlier run left running under the saved
  // ids: their tabs' cut, respawn or close then ends those too.
  SavedTabRestore(std::optional<model::SavedState> saved, const TabStartSettings& settings);
  ~SavedTabRestore();
  SavedTabRestore(const SavedTabRestore&) = delete;
  SavedTabRestore& operator=(const SavedTabRestore&) = delete;

  // Adds the saved tabs that are back, in their saved order, until
  // `deadline` has passed (at least one tried when the next is on its way,
  // unless it waits for its folder's look); true once every saved tab was
  // tried.
  bool run_until(std::chrono::steady_clock::time_point deadline);
  bool done() const { return left_ == 0; }
  // Whether the last run_until ended with the next tab to list waiting for
  // its folder's look: the tabs listed so far are all there is until it
  // answers (or its bound passes), and nobody waits for that.
  bool waits_on_a_folder() const { return waits_on_folder_; }

  // Gives up the saved tabs that are not back yet (a stop during the
  // start-up), waiting on no look: the tabs started next in the saved order
  // are listed, and every tab from the first that is not back on stays in
  // tabs.json as it was read, in the saved order (RespawnResult::unspawned;
  // one started behind it is ended). done() holds afterwards.
  void stop();

  // The tabs back so far, in their final order, and the index of the front
  // tab as far as it is back (the saved index clamped to them).
  std::vector<Tab>& tabs() { return out_.tabs; }
  std::size_t active_so_far() const;

  // Once done: the front tab marked as used now; when no tab came back, one
  // first tab named "Terminal" (none after stop()). Fails only when even
  // that cannot be spawned.
  lib::Result<RespawnResult> finish();

  // Lets the restored tabs' readers read their saved texts: called once the
  // daemon answers requests, so that no saved text is read or measured
  // before the first answer. (Done on destruction at the latest.)
  void let_texts_be_read();

  // Lets the restored tabs' metering tables load (a batch at a time), and
  // deletes the tables an earlier run left for tabs closed since: called
  // once the daemon answers, so that the first answer never waits for those
  // firewall runs. (Done on destruction at the latest.)
  void let_tables_load();

 private:
  // Where a saved tab is on its way back; every change under the lock.
  enum class Stage {
    kLooking,    // its folder's look not started, or under way
    kSpawnable,  // its look has settled (or it needs none): to be spawned
    kSpawning,   // taken by a thread to be spawned
    kSpawned,    // spawned (or failed to), not yet added
    kAdded,      // listed
    kLeftOut,    // not started (it could not be, or the start-up stopped)
  };
  struct Launch {
    TabSpawnInputs in;
    // The tab's value as it stands in the file (for a state not read from
    // a file, the record less its screen text): what is written back when
    // the tab cannot be started.
    model::OrderedJsonValue kept;
    std::string name;
    // Set when an earlier saved tab has this one's firewall table or
    // control-group leaf name: that tab's name. Such a tab is never started.
    std::optional<std::string> clashes_with;
    // Whether the uptime and the energy the tab comes back with stood in
    // the list itself (an older list, or a per-tab file missing): they are
    // then on disk nowhere the saves keep them, and are written.
    bool uptime_listed = false;
    bool energy_listed = false;
    std::optional<Tab> tab;
    Stage stage = Stage::kLooking;
    // The look into its folder (lib/folder_look.h; none when it needs
    // none), once started and kept here.
    bool look_started = false;
    std::shared_ptr<const lib::FolderLooks::Pending> look;
    // The leaf of a started tab whose metering table is still to be loaded.
    std::optional<std::string> metering_leaf;
  };
  // What the looks' watching thread reaches, which may outlive the restore.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> settled;  // launches whose looks told they settled
  };

  void start_launchers();
  void launcher_loop();
  // One piece of work for a launcher (or for run_until without launchers),
  // with the lock held around it (released while it works): spawns the
  // earliest spawnable tab, else starts the next look. False when there is
  // none to do now.
  bool work_once(std::unique_lock<std::mutex>& g);
  // Moves the launches whose looks settled to the spawnable ones (lock
  // held).
  void take_settled_looks();
  // When the earliest look under way is due (lock held); max() when none.
  std::chrono::steady_clock::time_point next_look_due() const;
  // Spawns the launch at `i` (lock not held).
  std::optional<Tab> spawn_launch(std::size_t i);
  // Before the tab at launch index `i` starts: the confining tables of its
  // batch loaded in one go, by the first thread to reach the batch (the
  // others wait for it).
  void load_confining_batch_of(std::size_t i);
  void stop_launchers();
  // The next launch in the saved order, once it is spawned (lock held);
  // none before.
  std::optional<std::size_t> next_to_add() const;
  // Adds the spawned tab of launch `i` at the end of the list, or leaves
  // the launch out when it did not start (lock not held).
  void add_spawned(std::size_t i, std::optional<Tab> tab);
  // Starts the look into the folder of `l` (none without a folder or a
  // look to be had); the launch at `i` is told spawnable once it settles.
  std::shared_ptr<const lib::FolderLooks::Pending> start_look(std::size_t i);
  // Loads the metering tables of the tabs added since the last time, in one
  // transaction.
  void load_pending_metering();
  // The text a saved record's tab carries: its saved screen text, read later.
  CarriedText saved_text_of(model::TabState& rec, std::uint16_t cols, std::uint16_t rows) const;

  const TabStartSettings& settings_;
  std::shared_ptr<TextReadGate> text_gate_ = std::make_shared<TextReadGate>();
  std::vector<Launch> launches_;
  // Saved tabs whose ids mark programs an earlier run left running.
  std::set<std::string> earlier_run_ids_;
  std::uint64_t saved_active_ = 0;
  RespawnResult out_;
  // The launches from the first that are added or left out (the next one
  // to add is the first after them), and how many of them are listed: the
  // front tab is painted once its place is known.
  std::size_t settled_prefix_ = 0;
  std::size_t listed_in_prefix_ = 0;
  // Launches not yet added or left out.
  std::size_t left_ = 0;
  // (tab id, leaf) of the tabs added whose metering tables wait for
  // load_pending_metering.
  std::vector<std::pair<std::string, std::string>> pending_metering_;
  bool tables_may_load_ = false;
  bool waits_on_folder_ = false;
  bool stopped_ = false;
  // The tables of this daemon an earlier run left with no saved tab.
  std::vector<std::string> left_tables_;

  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  // Under the lock of `sync_`:
  std::size_t next_look_ = 0;              // the next launch whose look to start
  std::deque<std::size_t> looking_;        // launches with looks under way, in the order started
  std::set<std::size_t> spawnable_;        // by launch index
  std::set<std::size_t> spawned_;          // spawned, not yet added, by launch index
  std::set<std::size_t> spawning_;         // taken to be spawned, by launch index
  bool stopping_ = false;
  enum class BatchLoad { kNotYet, kLoading, kLoaded };
  std::vector<BatchLoad> confining_batches_;  // by launch index / kConfiningBatch
  std::vector<std::thread> launchers_;
};

// Tabs spawned and not yet added at most, and by how many launchers.
inline constexpr std::size_t kLaunchAhead = 32;
inline constexpr std::size_t kLaunchers = 8;
// Metering tables loaded together at most: each load reads the whole
// ruleset, which grows with every tab.
inline constexpr std::size_t kMeteringBatch = 256;
// Confining tables loaded together at most, before the programs of their
// tabs start: a batch's programs wait for its one firewall run, which grows
// with the batch and with the tables loaded before it.
inline constexpr std::size_t kConfiningBatch = 64;
// Logged when a stop comes before every saved tab is back (placeholder:
// how many are not).
inline constexpr std::string_view kSavedTabsLeftAtStopFormat =
    "headless: stopping before {} saved tab(s) came back; they stay in tabs.json";

// Every saved tab spawned again in file order (failures left out); when no
// tab results, one first tab named "Terminal". Fails only when even that
// cannot be spawned. The saved texts may be read at once.
lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& settings);

}  // namespace quorvane::headless
