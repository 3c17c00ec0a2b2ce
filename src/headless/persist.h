// The tab persistence: the main loop's periodic bookkeeping and saving step.
// Each call keeps the tabs' active time, energy and working directories up to
// date, saves tabs.json when its text changed or its last write failed, the
// per-tab uptime, energy and token files when their values changed, and
// publishes the shells' process ids for the power sampler. Regular calls
// queue every write on the state writer; the final call (shutdown) waits for
// that queue and then writes everything on the calling thread. In read-only
// mode nothing is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_probe/proc_fs.h"
#include "daemon_state/shared_state.h"
#include "headless/output_saver.h"
#include "headless/tab.h"
#include "headless/tab_file_move.h"
#include "headless/tabs_json_save.h"
#include "headless/folder_watch.h"
#include "lib/guarded.h"
#include "lib/state_file.h"
#include "lib/state_writer.h"
#include "model/saved_state.h"

namespace quorvane::headless {

// Input this recent keeps the active tab's active period running.
inline constexpr std::chrono::seconds kActiveInputWindow{30};
// Uptime files are considered at most this often.
inline constexpr std::chrono::seconds kPerTabSaveInterval{30};
// Every tab's agent counter file is read at least this often.
inline constexpr std::chrono::seconds kTokenScanInterval{30};
// The nominal time between two calls, used for the first call's energy.
inline constexpr std::chrono::seconds kNominalPersistInterval{2};
// Energy change (watt-hours) that is written.
inline constexpr double kEnergySaveStep = 0.1;
// Extension of the agent's counter file beside its transcript.
inline constexpr char kAgentCounterExtension[] = ".tokens.json";

// The platform as the persistence reads it; each member has a live default.
struct PersistProbes {
  std::function<Instant()> now;
  // Wall clock in Unix milliseconds (0 before 1970).
  std::function<std::uint64_t()> wall_ms;
  // The process file system the tabs' shells are read in (tab_folder_now).
  const agent_probe::ProcFs* proc = nullptr;
  // Hands over the looks a pass asks for into the shells' folders (through
  // their cwd links, folder_watch.h), and takes what the looks found and
  // what else changed since the last pass. Empty `ask_folders`: no path
  // can be checked, and one is taken as read unless it bears the removed
  // mark.
  std::function<void(std::vector<FolderAsk> asks)> ask_folders;
  std::function<FolderNews()> folder_news;
  // Tells the watch the folders the tabs' checks follow (sorted, each
  // once), when they changed: a mount change above one of them is worth a
  // pass of its own.
  std::function<void(std::vector<std::string> folders)> follow_folders;
  std::function<std::optional<std::uint32_t>(pid_t shell)> find_agent;
  std::function<std::optional<std::filesystem::path>(std::uint32_t agent)> find_transcript;
  // A tab's carried text, then the whole history and screen of its
  // terminal's main screen, with colour escapes, within what the terminal
  // keeps (text_a_tab_saves).
  std::function<std::string(const std::shared_ptr<term::SharedTerminal>&, const CarriedText&)> export_all;
};

PersistProbes live_persist_probes();
// The available parallelism capped at 4; 2 when unknown.
std::size_t final_save_worker_count();

// What persist_tabs keeps between calls, and where it writes.
struct PersistContext {
  std::filesystem::path state_root;
  std::filesystem::path home_local_root;
  lib::StateWriterSender* writer = nullptr;  // none: jobs are dropped
  daemon_state::PowerCells power;
  bool read_only = false;
  // Closed by the final call before it writes the output files itself.
  std::shared_ptr<OutputFileGate> output_gate = std::make_shared<OutputFileGate>();
  PersistProbes probes = live_persist_probes();

  std::optional<Instant> last_per_tab_save;
  // The folders last handed to follow_folders.
  std::vector<std::string> followed_folders;
  std::uint32_t last_tabs_json_crc = 0;
  // The tabs.json writes: one that failed is handed out again by the next
  // step, changed or not.
  TabsJsonSave tabs_json;
  // When energy was last accounted: the next call adds the power drawn over
  // the time really elapsed since.
  std::optional<Instant> last_energy_at;
  lib::Guarded<std::optional<Instant>> last_token_scan;
  // Threads the final save writes the tabs' screen texts on, the calling
  // thread among them (save_final_outputs).
  std::size_t final_save_workers = final_save_worker_count();
  // Saved tabs that could not be started, as read: written back unchanged
  // after the live tabs in every save, so a restart tries them again.
  std::vector<model::OrderedJsonValue> unspawned;
  // Renamed tabs' files not yet under their tab's name: per tab, from the
  // name its files are under to its name now. A move waits while another
  // live tab's files are under the name it goes to (a tab that holds that
  // name, or one whose files have not left it yet), while one of its files
  // cannot move, or while the list naming it cannot be written; a later
  // save makes it once it can. Until then the list on disk names the tab
  // where its files are, and every write of its files (the saver's among
  // them) goes there (files_name_of).
  std::vector<TabFileMove> unlisted_moves;
  // The tabs whose files this context has seen to: the restored ones (none
  // given: the tabs the first call finds), then every tab once seen. A tab
  // not among them is new: before anything of it is saved, whatever a
  // closed tab left under the name its files go to is cleared
  // (lib::clear_left_files), so it starts with none of that tab's values.
  // The clearing runs on the state writer, ahead of every write queued
  // after it; meanwhile the tab's id is in `clearing`, and the output saver
  // is handed none of its texts.
  std::optional<std::set<std::string>> known_tabs;
  std::shared_ptr<lib::Guarded<std::set<std::string>>> clearing =
      std::make_shared<lib::Guarded<std::set<std::string>>>();
  // Tabs a file of which could not take their name in a move (it was set
  // apart): the next save writes every value of theirs anew.
  std::set<std::string> rewrite_values;
};

// The saved tab list: the tabs in order; `active` as given, windowed false.
// (The saves write the `unspawned` values after these records.)
model::SavedState saved_state_of(const std::vector<Tab>& tabs, std::size_t active);

// The moves of `ctx.unlisted_moves` (their indexes) that can be made now:
// each onto a name no other live tab's files are under once the moves made
// with it have left their names, and no two onto one name (the first in
// order goes). `held` (tab ids) are left out.
std::vector<std::size_t> movable_moves(const PersistContext& ctx, const std::vector<Tab>& tabs,
                                       const std::set<std::string>& held = {});

// The agent's counter file of a transcript: "s.jsonl" gives "s.tokens.json".
std::filesystem::path agent_counter_path(const std::filesystem::path& transcript);

// The counters of a counter file's text: nothing when it is not one JSON
// value; zeros for a value that is not an object; each of "input" and
// "output" taken when it is a non-negative integer, else 0.
std::optional<model::TokenUsage> agent_counters_from_text(std::string_view text);

// Moves the renamed tabs' per-tab files, together with tabs.json naming
// the tabs' new names (lib::move_per_tab_files_listed), once every write
// queued under the old names has landed (the state writer is flushed) and
// while no output-saver write is in progress; output batches made before
// the renames write nothing more. So the list on disk and the files under
// its names never part, and no file of an old name is left behind. One
// flush, one write of the list and one sync of the files' folder before it
// and one after for all the moves of a pass. A move onto a name another
// live tab's files are under waits (`unlisted_moves`); moves that pass
// names between tabs (a chain, a swap, a ring), however many passes asked
// for them, are made together. A move that cannot be made holds only its
// own tab, and says why once.
void move_renamed_tab_files(PersistContext& ctx, const std::vector<TabFileMove>& moves,
                            const std::vector<Tab>& tabs, std::size_t active);

// The name a tab's per-tab files are under: its name `name` unless its
// files still wait to move (`unlisted_moves`); the list on disk says so
// (model::TabState::files_name). Every write of its files goes there.
std::string files_name_of(const PersistContext& ctx, std::string_view tab_id, const std::string& name);

// Whether another tab's files lie under `name` (its file key): a live
// tab's (under its name, or where they wait to move from) or a saved tab's
// that could not be started. No new tab is given such a name.
bool name_holds_files(const PersistContext& ctx, const std::vector<Tab>& tabs, std::string_view name);

// `moves` made after `earlier` (both from the name the files are under to
// the tab's name now): one move per tab, from where its files are to its
// last name; moves that end where they began are left out. A move follows
// an earlier one of the same tab only: a name one tab left and another took
// says nothing about whose files lie under it.
std::vector<TabFileMove> moves_after(std::vector<TabFileMove> earlier, const std::vector<TabFileMove>& moves);

// One persistence step; see the file comment.
void persist_tabs(PersistContext& ctx, std::vector<Tab>& tabs, std::size_t active, bool final);

// The tabs (their indexes) grouped by the output file they write: tabs of
// one name share one file. Groups in the order of their first tab, each in
// tab order.
std::vector<std::vector<std::size_t>> output_file_groups(const std::filesystem::path& state_root,
                                                         const std::vector<std::string>& names);

// The final save's screen texts: each tab's whole text (probes.export_all)
// written to its output file when it is not empty. The groups of
// output_file_groups are taken by up to `final_save_workers` threads side by
// side; a group is written by one thread in tab order, so no two writers
// write one file and the last tab of a name stands, as in a walk in tab
// order. Returns when every text is written and their folder synced (once).
// A text that cannot be made is logged and the others are still written.
void save_final_outputs(const PersistContext& ctx, const std::vector<Tab>& tabs);

}  // namespace quorvane::headless
