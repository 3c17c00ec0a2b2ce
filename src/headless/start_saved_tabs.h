// Turning the saved tabs back into live ones at start-up, or creating the
// first tab when none results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstddef>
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
// With a spawn context the tabs are spawned by a few launcher threads a
// little ahead of the one being added: starting a program waits until it
// has been loaded, and those waits overlap. Each tab is spawned whole on one
// launcher; the list, the painted front tab, the start-up text and the
// limits are done here, in file order. The confining firewall tables (cut
// and allowlisted tabs) load kConfiningBatch tabs at a time, each batch in
// one go before any program of it starts; a tab whose table the batch could
// not load takes the fallback of a refused load.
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

  // Spawns the next saved tabs, in file order, until `deadline` has passed
  // (at least one when any is left, unless the next one's folder has not
  // answered by then); true once every saved tab was tried.
  bool run_until(std::chrono::steady_clock::time_point deadline);
  bool done() const { return next_ >= launches_.size(); }
  // Whether the last run_until ended at its deadline on a tab whose folder
  // was still being looked into: the tabs back so far are all there is
  // until it answers (or its bound passes), and nobody waits for that.
  bool waits_on_a_folder() const { return waits_on_folder_; }

  // The tabs back so far, in their final order, and the index of the front
  // tab as far as it is back (the saved index clamped to them).
  std::vector<Tab>& tabs() { return out_.tabs; }
  std::size_t active_so_far() const;

  // Once done: the front tab marked as used now; when no tab came back, one
  // first tab named "Terminal". Fails only when even that cannot be spawned.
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
    bool ready = false;  // a launcher has spawned it (or failed to)
    bool taken_here = false;  // started by run_until's thread, not a launcher
    // The look into its folder, once started (lib/folder_look.h).
    std::shared_ptr<const lib::FolderLooks::Pending> look;
    // The leaf of a started tab whose metering table is still to be loaded.
    std::optional<std::string> metering_leaf;
  };

  void start_launchers();
  void launcher_loop();
  // Before the tab at launch index `i` starts: the confining tables of its
  // batch loaded in one go, by the first thread to reach the batch (the
  // others wait for it).
  void load_confining_batch_of(std::size_t i);
  void stop_launchers();
  // Adds the next tab; false when its folder had not answered by
  // `deadline` (it is added by a later call).
  bool restore_next(std::chrono::steady_clock::time_point deadline);
  // Starts the look into the folder of `l` (none without a folder or a
  // look to be had), kept in `l` for whoever waits for the tab.
  std::shared_ptr<const lib::FolderLooks::Pending> start_look(Launch& l);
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
  std::size_t next_ = 0;
  std::uint64_t saved_active_ = 0;
  RespawnResult out_;
  // (tab id, leaf) of the tabs added whose metering tables wait for
  // load_pending_metering.
  std::vector<std::pair<std::string, std::string>> pending_metering_;
  bool tables_may_load_ = false;
  bool waits_on_folder_ = false;
  // The tables of this daemon an earlier run left with no saved tab.
  std::vector<std::string> left_tables_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_launch_ = 0;
  bool stopping_ = false;
  enum class BatchLoad { kNotYet, kLoading, kLoaded };
  std::vector<BatchLoad> confining_batches_;  // by launch index / kConfiningBatch
  std::vector<std::thread> launchers_;
};

// Tabs spawned ahead of the one being added, and by how many launchers.
inline constexpr std::size_t kLaunchAhead = 32;
inline constexpr std::size_t kLaunchers = 8;
// How often a wait for a launched tab past its deadline looks again whether
// the tab's folder is what holds it.
inline constexpr std::chrono::milliseconds kFolderRecheck{20};
// Metering tables loaded together at most: each load reads the whole
// ruleset, which grows with every tab.
inline constexpr std::size_t kMeteringBatch = 256;
// Confining tables loaded together at most, before the programs of their
// tabs start: a batch's programs wait for its one firewall run, which grows
// with the batch and with the tables loaded before it.
inline constexpr std::size_t kConfiningBatch = 64;

// Every saved tab spawned again in file order (failures left out); when no
// tab results, one first tab named "Terminal". Fails only when even that
// cannot be spawned. The saved texts may be read at once.
lib::Result<RespawnResult> respawn_tabs(std::optional<model::SavedState> saved, const TabStartSettings& settings);

}  // namespace quorvane::headless
