// The fleet sweep: one thread of the daemon ("quorvane-sweep") that, every
// `fleet_sweep_minutes`, runs the backlog sources of the preferences,
// announces what the cooldown lets through and, when enabled, gossips with
// every remote endpoint. It is off while the setting is 0 and never runs in a
// read-only daemon. The preferences are read afresh for every pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log_filter.h"
#include "model/preferences.h"

namespace quorvane::sweep {

inline constexpr std::string_view kLogTarget = "quorvane::sweep";
inline constexpr const char* kThreadName = "quorvane-sweep";
inline constexpr std::chrono::seconds kFirstWaitCap{120};
inline constexpr std::string_view kFromSweep = "sweep";
// The LCOV settings of the sweep; the preferences do not change them.
inline constexpr double kLcovTarget = 80.0;
inline constexpr std::uint32_t kLcovMinLines = 40;
inline constexpr std::size_t kLcovLimit = 5;
inline constexpr std::size_t kLcovAuditLargest = 2;

inline constexpr std::string_view kStartedLine = "fleet sweep: every {} min";
inline constexpr std::string_view kNotStartedLine = "fleet sweep: could not start: {}";
inline constexpr std::string_view kDisabledLine = "fleet sweep: disabled in preferences, stopping";
inline constexpr std::string_view kPanickedLine = "fleet sweep: panicked; continuing at the next tick";
inline constexpr std::string_view kSummaryLine = "fleet sweep: {}";
inline constexpr std::string_view kNoLcovRecords = "{}: no LCOV records";

struct SweepSummary {
  std::vector<std::string> errors;         // sources, report, announcements
  std::vector<std::string> gossip_errors;  // "{label}: {error}"
  std::uint64_t announced = 0;
  std::uint64_t gossiped = 0;
};

// What the loop touches, replaceable in tests.
struct SweepEnv {
  std::function<model::Preferences()> load;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<SweepSummary()> pass;
  std::function<void(lib::LogLevel, std::string)> log;
};
SweepEnv real_sweep_env();

// Starts the thread when the preferences ask for it and the daemon may write.
void start_sweep(bool read_only);

// The thread body: a first wait of min(interval, 120 s), then passes, each
// followed by a wait of the minutes read before it, until the setting is 0.
void sweep_loop(std::chrono::seconds interval, const SweepEnv& env);

// One pass over the current preferences.
SweepSummary sweep_once();

// "announced N[, gossiped N peer(s)][, error: ...]..."
std::string gossip_summary(const SweepSummary& summary);

}  // namespace quorvane::sweep
