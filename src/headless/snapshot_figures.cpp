#include "headless/snapshot_figures.h"

#include <limits>
#include <mutex>

#include "agent_probe/probe_clock.h"
#include "agent_probe/process_tree.h"

namespace quorvane::headless {

std::uint8_t agent_led(const Tab& tab, bool probe_primed, Instant now) {
  constexpr std::uint8_t kThinking = 0, kError = 2;
  const bool has_kind = tab.agent_kind.has_value();
  if (!tab.agent_status && !has_kind) return daemon_state::kLedNone;
  if (has_kind && !tab.agent_pid && probe_primed && (!*tab.agent_kind || **tab.agent_kind != kBrainAgentKind)) {
    return daemon_state::kLedDead;
  }
  if (has_kind && !tab.agent_pid && !tab.agent_status && !tab.unreviewed) return daemon_state::kLedNone;
  if (tab.agent_status && tab.agent_status->state == kThinking) return daemon_state::kLedWorking;
  if (tab.agent_status && tab.agent_status->state == kError) return daemon_state::kLedError;
  const bool recent_output =
      tab.last_output_at && agent_probe::whole_seconds_between(*tab.last_output_at, now) < kRecentOutputSecs;
  if (recent_output) return daemon_state::kLedWorking;
  return tab.unreviewed ? daemon_state::kLedUnreviewed : daemon_state::kLedIdle;
}

std::vector<daemon_state::DnsLogView> copy_dns_log(const Tab& tab) {
  std::vector<daemon_state::DnsLogView> out;
  if (!tab.resolver || !tab.resolver->dns_log()) return out;
  auto& log = *tab.resolver->dns_log();
  std::lock_guard<std::mutex> g(log.first);
  out.reserve(log.second.size());
  for (const DnsLogEntry& e : log.second) out.push_back(daemon_state::DnsLogView{e.domain, e.allowed, e.addresses});
  return out;
}

std::optional<std::uint64_t> resident_memory_bytes(const Tab& tab, const agent_probe::ProcFs& proc) {
  if (tab.child_pid <= 0) return std::nullopt;
  const auto sample = agent_probe::sample_proc_tree(static_cast<std::uint32_t>(tab.child_pid), proc);
  if (!sample) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return sample->rss_kb > kMax / 1024 ? kMax : sample->rss_kb * 1024;
}

void sample_resident_memory(std::vector<Tab>& tabs, Instant now, std::size_t budget, std::size_t& cursor,
                            const agent_probe::ProcFs& proc) {
  const std::size_t n = tabs.size();
  const std::size_t start = n == 0 ? 0 : cursor % n;
  for (std::size_t seen = 0; seen < n && budget > 0; ++seen) {
    const std::size_t i = (start + seen) % n;
    Tab& tab = tabs[i];
    // A clock that went back counts as due.
    const bool due = !tab.resident_at || tab.resident_of != tab.child_pid || now < *tab.resident_at ||
                     now - *tab.resident_at >= kResidentSampleAge;
    if (!due) continue;
    tab.resident_bytes = resident_memory_bytes(tab, proc);
    tab.resident_of = tab.child_pid;
    tab.resident_at = now;
    --budget;
    cursor = (i + 1) % n;
  }
}

std::optional<std::uint64_t> shown_resident_bytes(const Tab& tab) {
  if (!tab.resident_at || tab.resident_of != tab.child_pid) return std::nullopt;
  return tab.resident_bytes;
}

}  // namespace quorvane::headless
