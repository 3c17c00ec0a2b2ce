// The `backlog` command: reads the sources named on its command line,
// prints what it would announce or announces it. Reading the sources, the
// LCOV selection and the cooldown live in fleet/backlog.h, shared with the
// daemon's sweep.
#pragma once

#include <string_view>

#include "fleet/backlog.h"

namespace quorvane::cli::backlog {

using namespace fleet::backlog;

inline constexpr std::string_view kLcovHint = "generate one with: cargo llvm-cov --lcov --output-path {}\n";
inline constexpr std::string_view kNothingToRead =
    "backlog: nothing to read \u2014 pass --from, --from-file or --lcov (see --help)\n";
inline constexpr std::string_view kSourceFailed = "backlog: source failed: {}\n";
inline constexpr std::string_view kFileFailed = "backlog: {}: {}\n";
inline constexpr std::string_view kNoRecords = "backlog: {} has no file records \u2014 is it LCOV?\n";
inline constexpr std::string_view kNoCandidates = "backlog: no candidates from any source\n";
inline constexpr std::string_view kNothingToAnnounce =
    "(nothing to announce \u2014 every candidate is already on the board or still cooling)\n";
inline constexpr std::string_view kWouldAnnounce = "would announce {} \u2014 {}\n";
inline constexpr std::string_view kAnnounced = "announced {}\n";
inline constexpr std::string_view kAnnounceFailed = "backlog: {}\n";
inline constexpr std::string_view kFromBacklog = "backlog";

}  // namespace quorvane::cli::backlog
