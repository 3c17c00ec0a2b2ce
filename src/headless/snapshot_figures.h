// Figures the snapshot step derives for each tab: the agent light, the DNS
// log as text, the resident memory of the tab's process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon_state/tab_snapshot.h"
#include "headless/tab.h"

namespace quorvane::headless {

// The agent kind that never shows dead (it runs without a process of its own).
inline constexpr std::string_view kBrainAgentKind = "brain";
// Output younger than this many whole seconds counts as recent.
inline constexpr long long kRecentOutputSecs = 3;

// The light: none (no agent known), dead (the probe found no agent process),
// error, working (thinking, or recent output), unreviewed, idle.
// `probe_primed`: the agent probe's first full pass has run.
std::uint8_t agent_led(const Tab& tab, bool probe_primed, Instant now);

// A copy of the tab's DNS log (empty when it has no resolver).
std::vector<daemon_state::DnsLogView> copy_dns_log(const Tab& tab);

// What a tab's snapshot shows of its resident memory: the last sample
// (resident_sampler.h), when it was taken below its current program.
std::optional<std::uint64_t> shown_resident_bytes(const Tab& tab);

}  // namespace quorvane::headless
