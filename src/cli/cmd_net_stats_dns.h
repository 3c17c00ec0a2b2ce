// `net-stats` and `net-dns`: the tabs' network figures as a table, and the
// DNS log of domain-allowlisted tabs, both from one read of the tab list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tab_list.h"

namespace quorvane::cli {

inline constexpr std::string_view kNoDnsEntries = "(no resolver DNS entries — domain-allowlist tabs only)\n";
inline constexpr std::string_view kNoDeniedDnsEntries =
    "(no denied resolver DNS entries — domain-allowlist tabs only)\n";
inline constexpr std::string_view kAllowedMark = "✓";
inline constexpr std::string_view kDeniedMark = "✗ DENIED";

// The header and one row per record whose index equals `only` (every record
// without a filter); widths count characters.
std::string format_net_stats(const TabList& tabs, std::optional<std::uint64_t> only);

// Per record with chosen DNS entries a tab line and an entry line each; the
// no-entries line when no tab was written.
std::string format_net_dns(const TabList& tabs, std::optional<std::uint64_t> only, bool denied);

}  // namespace quorvane::cli
