// The daemon's main loop: the only thread that owns the tab list. Each pass
// runs six wait-and-apply steps (wait on the wake signal for 16 ms while
// recently active, 250 ms otherwise, then the request step), refreshes the
// published snapshots when somebody can see them and something changed,
// saves every 2 s (and runs the persistence sooner once the tabs' folders
// have news), and types pending start-up text. On the shutdown flag it
// runs the graceful shutdown and returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_state/shared_state.h"
#include "headless/request_step.h"
#include "headless/resident_sampler.h"
#include "headless/tab.h"
#include "headless/tab_groups.h"
#include "term/shared_terminal.h"

namespace quorvane::headless {

inline constexpr std::string_view kShutdownMessage = "graceful shutdown requested by signal, flushing state";

inline constexpr std::chrono::milliseconds kActiveWait{16};
inline constexpr std::chrono::milliseconds kIdleWait{250};
inline constexpr std::chrono::seconds kActiveWindow{2};
inline constexpr std::chrono::seconds kRefreshInterval{2};
inline constexpr std::chrono::seconds kPersistInterval{2};
inline constexpr std::chrono::milliseconds kStartupTextDelay{500};
// News of the tabs' folders (a look that answered, a mount change) brings
// the persistence forward, at most once in this long: a shell whose folder
// keeps changing costs no more saves than that.
inline constexpr std::chrono::milliseconds kFolderAnswerPassGap{500};
inline constexpr int kStepsPerPass = 6;
inline constexpr std::uint8_t kCtrlU = 0x15;

// One tab's entry in an output-saver batch.
struct OutputSaverItem {
  std::string name;
  std::shared_ptr<term::SharedTerminal> terminal;
  std::uint64_t output_len = 0;
  // The rename generation the name was taken at (OutputFileGate): a name
  // taken before a rename is not written to any more.
  std::uint64_t names_generation = 0;
  // The tab's carried text: saved in front of what the terminal holds.
  CarriedText carried{};
  // The tab the item is of.
  std::string tab_id{};
};
using OutputSaverBatch = std::vector<OutputSaverItem>;

// What the loop hands to the persistence and the output saver. Empty hooks
// do nothing.
struct MainLoopHooks {
  // The tab persistence: `final` false for the periodic save (writes queued
  // for the state writer), true for the save at shutdown (done on return).
  std::function<void(std::vector<Tab>& tabs, std::size_t active, bool final)> persist;
  // One batch per save tick outside read-only mode; a gone saver drops it.
  std::function<void(OutputSaverBatch batch)> output_saver;
  // Whether the watch over the tabs' folders has news since it was last
  // asked (a look answered, a mount changed, a files route found a folder
  // other than the one confirmed): the persistence then runs before its
  // next save tick (at most once per kFolderAnswerPassGap), so that the
  // folder a look confirmed is shown and saved at once, and a change is
  // looked at at once. Empty: never.
  std::function<bool()> folders_changed;
  // Moves the renamed tabs' per-tab files of a pass in step with the
  // writers of those files; empty: the request step moves them itself.
  std::function<void(const std::vector<TabFileMove>& moves, const std::vector<Tab>& tabs, std::size_t active)>
      move_tab_files;
  // Whether another tab's files lie under a name (a new tab is never given
  // one); empty: none do.
  NameHoldsFiles name_holds_files;
};

// Ends the tabs' processes at shutdown: the program used to send SIGTERM,
// and the wait for the control groups to empty. Seams for tests.
struct ShutdownOptions {
  std::chrono::milliseconds group_wait{5000};
  std::chrono::milliseconds poll{50};
  // Sends SIGTERM to these processes and waits for the sender to finish;
  // default: runs "kill -s TERM <pids>" with its output discarded.
  std::function<void(const std::vector<pid_t>&)> terminate;
};

struct MainLoop {
  std::vector<Tab> tabs;
  std::size_t active = 0;
  std::shared_ptr<daemon_state::SharedState> shared;
  RequestStepContext step;
  std::string default_color;
  daemon_state::PowerCells power;
  MainLoopHooks hooks;
  TabGroupServices* groups = nullptr;  // none: no control groups
  ResidentSampler* resident = nullptr;  // none: no memory figures
  ShutdownOptions shutdown;
  bool read_only = false;
  // How long one wait lasts once the loop is idle; only a wake-up ends it
  // earlier.
  std::chrono::milliseconds idle_wait = kIdleWait;
  // The flag the loop watches; default: lib::shutdown_requested().
  const std::atomic<bool>* shutdown_flag = nullptr;
};

// Runs passes until the shutdown flag is seen, then the graceful shutdown;
// returns when the tabs have been stopped.
void run_main_loop(MainLoop& loop);

// The graceful shutdown on its own: log line, final save, stop messages,
// SIGTERM to each tab's group, a bounded wait, then the groups are killed.
void shutdown_tabs(MainLoop& loop);

// Types pending start-up text (Ctrl-U, then the text and a line feed) into
// every tab spawned at least 500 ms before `now`; each text is typed once.
void type_startup_texts(std::vector<Tab>& tabs, Instant now);

}  // namespace quorvane::headless
