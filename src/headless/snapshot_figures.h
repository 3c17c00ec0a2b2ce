// Figures the snapshot step derives for each tab: the agent light, the DNS
// log as text, the resident memory of the tab's process tree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"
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

// Resident memory of the tree below the tab's child in bytes (KiB x 1024,
// saturating); none when the tree cannot be sampled.
std::optional<std::uint64_t> resident_memory_bytes(const Tab& tab,
                                                   const agent_probe::ProcFs& proc = agent_probe::live_proc());

// A tab's resident memory is sampled again once its sample is this old
// (or of another program): sampling reads every process of the tree, which
// many tabs would cost the main loop at every refresh.
inline constexpr std::chrono::seconds kResidentSampleAge{2};
// While the daemon is active, a refresh samples at most this many trees,
// the tabs taking turns, so that queued input never waits behind the
// samples of hundreds of tabs; an idle refresh samples every tab due.
inline constexpr std::size_t kResidentSamplesPerActiveRefresh = 32;

// Samples the resident memory of the tabs due (kResidentSampleAge), at
// most `budget` of them, starting at the tab after the one sampled last
// (`cursor`, kept between calls); the samples go into each tab's
// `resident_bytes`.
void sample_resident_memory(std::vector<Tab>& tabs, Instant now, std::size_t budget, std::size_t& cursor,
                            const agent_probe::ProcFs& proc = agent_probe::live_proc());

// What a tab's snapshot shows of its resident memory: the last sample, when
// it was taken below its current program.
std::optional<std::uint64_t> shown_resident_bytes(const Tab& tab);

}  // namespace quorvane::headless
