// The network switch and allowlist commands: net-off / net-on (one body),
// net-allow and net-default, and the list editing net-allow does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_value.h"

namespace quorvane::cli {

inline constexpr std::string_view kNetAllowName = "net-allow";
inline constexpr std::string_view kNetDefaultName = "net-default";
inline constexpr std::string_view kNetToggleUsage = "usage: quorvane-headless {} <tab-index-or-uuid>\n";
inline constexpr std::string_view kBwrapMissingOnHost = "{}: bubblewrap (bwrap) is not installed on the daemon host\n";
inline constexpr std::string_view kServerReportsState =
    "{}: server reports tab {} internet is {} (expected {})\n";
// A change the daemon refused or could not make: the command, the daemon's
// reason, the status.
inline constexpr std::string_view kChangeNotMade = "{}: not changed: {} (http status {})\n";
inline constexpr std::string_view kNoReasonGiven = "no reason given";
// The daemon had not come to the change within its wait (504): it may
// still be made, so its outcome is not known yet.
inline constexpr std::uint16_t kChangeNotYetKnownStatus = 504;
inline constexpr std::string_view kChangeNotYetKnown = "{}: not known yet: {} (http status {})\n";
// A change request waits for the daemon to make it: longer than the
// daemon's own wait for its main loop.
inline constexpr long kNetChangeTimeoutMs = 30000;
inline constexpr std::string_view kInternetToggled = "internet {} for tab {} (shell respawns)\n";
inline constexpr std::string_view kNothingToAllow =
    "net-allow: nothing to allow \u2014 pass --preset/--domain/--cidr, or --clear to remove the allowlist\n";
inline constexpr std::string_view kAllowRejected = "net-allow: rejected \u2014 unknown preset or invalid CIDR\n";
inline constexpr std::string_view kAllowApplied = "allowlist applied to tab {} (shell respawns)\n";
inline constexpr std::string_view kAllowCleared =
    "allowlist cleared for tab {} \u2014 internet unrestricted (shell respawns)\n";
inline constexpr std::string_view kDefaultUnknownPreset = "net-default: unknown preset: {}\n";
inline constexpr std::string_view kDefaultInvalidCidr = "net-default: invalid CIDR: {}\n";
inline constexpr std::string_view kDefaultCleared = "default allowlist cleared \u2014 new tabs start unrestricted\n";
inline constexpr std::string_view kDefaultSaved =
    "default allowlist saved \u2014 applies to NEW tabs (restart the daemon to pick it up)\n";

// The string elements of a tab record's array member; empty when the
// member is missing or no array.
std::vector<std::string> read_tab_string_list(const model::JsonValue& tab, std::string_view name);

enum class MergeMode { kAdd, kRemove };
// Add: each given entry not yet in the list is appended (exact bytes).
// Remove: every text equal to a given entry is deleted; order kept.
void merge_allow_entries(MergeMode mode, std::vector<std::string>& list, const std::vector<std::string>& given);

}  // namespace quorvane::cli
