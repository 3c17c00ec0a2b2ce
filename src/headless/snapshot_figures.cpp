/*
 * Derives each tab's snapshot figures from its record. The agent light comes from the agent
 * fields, the probe's state and the last output time. The DNS log is copied under its lock.
 * Resident memory is shown only when it was sampled for the current child.
 */
#include "headless/snapshot_figures.h"

#include <mutex>

#include "agent_probe/probe_clock.h"

namespace quorvane::headless {

std::uint8_t agent_led(const Tab& tab, bool probe_primed, Instant now) {
  constexpr std::uint8_t kThinking = 0, kError = 2;
  const bool has_kind = tab.agent_kind.has_value();
  if (!tab.agent_status && !has_kind) return daemon_state::kLedNone;
  // Dead needs a known kind, no agent pid and a primed probe. An empty inner kind, or any kind but
  // brain, qualifies.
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

std::optional<std::uint64_t> shown_resident_bytes(const Tab& tab) {
  // A sample taken for an earlier child pid, or never taken, shows nothing.
  if (!tab.resident_at || tab.resident_of != tab.child_pid) return std::nullopt;
  return tab.resident_bytes;
}

}  // namespace quorvane::headless
