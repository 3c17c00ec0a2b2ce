// The watchdog's tuning constants. The brain command's long help is built
// from these at run time, so the help never drifts from what the watchdog
// does; the watchdog reads the same constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::cli::brain {

inline constexpr std::uint64_t kFrozenSecs = 20;             // screen unchanged this long before a nudge
inline constexpr std::uint64_t kSignatureCount = 14;         // known failure signatures
inline constexpr std::uint64_t kBackoffMinSecs = 60;         // repeat nudges for one error back off ...
inline constexpr std::uint64_t kBackoffMaxSecs = 900;        // ... exponentially up to this
inline constexpr std::uint32_t kBackoffMaxDoublings = 6;     // 60 << 6 is already past the cap
inline constexpr std::uint64_t kCapacityStuckThreshold = 5;  // more stuck tabs than this on capacity errors ...
inline constexpr std::uint64_t kCapacitySendEverySecs = 30;  // ... slow sends to one per this many seconds
inline constexpr std::uint64_t kCapacityWindowSecs = 30;     // capped until this long after the last such tick
inline constexpr std::uint64_t kTickBudgetSecs = 4;          // scan time per tick; the next resumes there
inline constexpr std::uint64_t kDefaultIntervalSecs = 5;
inline constexpr std::size_t kTailBytes = 4096;              // screen tail examined per tab
inline constexpr std::uint64_t kProbeReuseSecs = 10;         // a probe result holds this long
inline constexpr long kProbeTimeoutMs = 2000;                // per probe request, overall
inline constexpr long kDaemonTimeoutMs = 3000;               // per request to the daemon, overall
inline constexpr std::size_t kMaxReplyBytes = 10u * 1024u * 1024u;

// Plain-HTTP connectivity checks, tried in this order; either answering
// 2xx means the host is online.
inline constexpr std::string_view kProbeUrl1 = "http://connectivitycheck.gstatic.com/generate_204";
inline constexpr std::string_view kProbeUrl2 = "http://1.1.1.1/cdn-cgi/trace";

// The long help of `quorvane brain`, with the numbers above filled in.
std::string long_help();

}  // namespace quorvane::cli::brain
