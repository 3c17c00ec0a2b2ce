// The watchdog's tuning constants. The brain command's long help is built
// from these at run time, so the help never drifts from what the watchdog
// does; the watchdog reads the same constants.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::cli::brain {

inline constexpr std::uint64_t kFrozenSecs = 20;             // screen unchanged this long before a nudge
inline constexpr std::uint64_t kSignatureCount = 14;         // known failure signatures
inline constexpr std::uint64_t kProbeServiceCount = 2;       // public check services probed before a send
inline constexpr std::uint64_t kMaxSendsPerTick = 1;
inline constexpr std::uint64_t kBackoffMinSecs = 60;         // repeat nudges for one error back off ...
inline constexpr std::uint64_t kBackoffMaxSecs = 900;        // ... exponentially up to this
inline constexpr std::uint64_t kCapacityStuckThreshold = 5;  // more stuck tabs than this on capacity errors ...
inline constexpr std::uint64_t kCapacitySendEverySecs = 30;  // ... slow sends to one per this many seconds
inline constexpr std::uint64_t kTickBudgetSecs = 4;          // scan time per tick; the next resumes there
inline constexpr std::uint64_t kDefaultIntervalSecs = 5;

// The long help of `quorvane brain`, with the numbers above filled in.
std::string long_help();

}  // namespace quorvane::cli::brain
