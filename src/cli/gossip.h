// The `gossip` command: exchanges the blackboard with every configured
// remote endpoint (or the one named) and prints a line per peer. The
// exchange itself lives in fleet/gossip.h, shared with the daemon's sweep.
#pragma once

#include <string_view>

#include "fleet/gossip.h"

namespace quorvane::cli::gossip {

using namespace fleet::gossip;

inline constexpr std::string_view kNoRemotes = "(no remotes configured \u2014 `quorvane remote add \u2026` first)\n";
inline constexpr std::string_view kNoEndpointMatching = "gossip: no endpoint matching {}\n";
inline constexpr std::string_view kSkippedEntries = "gossip: {}: skipped {} unreadable entries\n";

}  // namespace quorvane::cli::gossip
