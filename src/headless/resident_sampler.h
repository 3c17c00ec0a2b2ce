// The tabs' resident memory, sampled off the main loop. A refresh hands the
// current tabs over (ask: a lock and a wake-up, never a wait) and takes the
// figures that arrived since it last took them; a thread of the sampler's
// own ("qv-resident") samples, for each ask, every tree whose sample is due
// (kResidentSampleAge old, or of another program) and publishes them at the
// end of its round. Nobody asks: the thread sleeps, so an idle daemon that
// nobody reads samples nothing and wakes nothing. Walking hundreds of trees
// costs the thread, never typed input waiting on the main loop.
//
// A round's figures may be shown at once as well (show_resident_figures):
// a reader then sees a figure as soon as it was taken, not a refresh later.
//
// When the thread cannot be started, each ask samples on the caller, at most
// kResidentSamplesOnCaller trees, those unsampled longest first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"
#include "daemon_state/shared_state.h"
#include "daemon_state/tab_values.h"
#include "headless/tab.h"

namespace quorvane::headless {

inline constexpr char kResidentThreadName[] = "qv-resident";
// The thread could not be started (placeholder: the cause).
inline constexpr std::string_view kResidentThreadFailedFormat =
    "resident memory: no thread to sample the tabs' process trees ({}); each refresh samples a few trees itself";
// A tree is sampled again once its sample is this old. Refreshes come every
// 2 s while only a reader keeps the daemon awake: a sample taken at one is
// due at the next, whatever the jitter of either.
inline constexpr std::chrono::seconds kResidentSampleAge{1};
// Without the thread, the trees one ask samples on the caller.
inline constexpr std::size_t kResidentSamplesOnCaller = 32;

// One tab's tree to sample: the tab's id and the program it started.
struct ResidentAsk {
  daemon_state::SharedText tab;
  pid_t program = 0;
};

// A sample of one tab's tree: the program it was taken below, the resident
// memory in bytes (KiB x 1024, saturating; none: the tree could not be
// read), and when it was taken.
struct ResidentFigure {
  pid_t program = 0;
  std::optional<std::uint64_t> bytes;
  Instant at{};
  friend bool operator==(const ResidentFigure&, const ResidentFigure&) = default;
};
// Figures by tab id.
using ResidentFigures = std::map<std::string, ResidentFigure, std::less<>>;

// One round over `asks` at `now`: samples each tree that is due (no sample
// of the tab in `record`, one of another program, one kResidentSampleAge
// old, or one from a clock that went back), at most `budget` of them, those
// unsampled longest first. `record` keeps each asked tab's newest sample
// (tabs no longer asked about are dropped); the samples taken are returned.
ResidentFigures sample_due_trees(const std::vector<ResidentAsk>& asks, Instant now, std::size_t budget,
                                 ResidentFigures& record, const agent_probe::ProcFs& proc);

// The asks for `tabs`: every tab with an id and a program.
std::vector<ResidentAsk> resident_asks(const std::vector<Tab>& tabs);

// Gives each tab the figure taken below its current program, if any; a
// figure of another program (one the tab respawned from) is never kept.
void apply_resident_figures(std::vector<Tab>& tabs, const ResidentFigures& figures);

// Puts figures on the tab list published in `shared`, each on the snapshot
// of its tab while that shows the program it was taken below, and drops the
// cached tab-list body when a shown figure changed.
void show_resident_figures(daemon_state::SharedState& shared, const ResidentFigures& figures);

class ResidentSampler {
 public:
  struct Seams {
    // The process file system; none: the live /proc.
    const agent_probe::ProcFs* proc = nullptr;
    // The clock samples are judged and stamped by; empty: the steady clock.
    std::function<Instant()> clock;
    // Whether to sample on a thread of its own (false: on the caller, as
    // when the thread cannot be started).
    bool own_thread = true;
    // Given each round's samples on the sampling side, before they can be
    // taken; empty: none.
    std::function<void(const ResidentFigures&)> arrived;
  };

  // Samples the live /proc by the steady clock on its own thread.
  ResidentSampler();
  explicit ResidentSampler(Seams seams);
  // Ends the thread after its round.
  ~ResidentSampler();
  ResidentSampler(const ResidentSampler&) = delete;
  ResidentSampler& operator=(const ResidentSampler&) = delete;

  // Hands the tabs over for a round, replacing asks not yet worked on;
  // never waits for a sample (without the thread: samples a few itself).
  void ask(std::vector<ResidentAsk> asks);
  // Whether figures arrived since the last take.
  bool figures_waiting() const;
  // The figures that arrived since the last take, the newest of each tab.
  ResidentFigures take();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::headless
