/*
 * Maps the IsolationServices interface onto the daemon's subsystems: SSH agents, control-group
 * leaves, nft firewall tables, resolvers and program lookup. Every firewall call goes through the
 * one NftTool built at construction, so each table loaded or deleted carries the daemon's
 * identity. Most methods forward their arguments unchanged. The two batch methods first convert
 * the interface's own types into net_nft's and then make a single call.
 */
#include "headless/live_isolation.h"

#include "cgroup/tab_leaves.h"
#include "lib/process.h"
#include "net_nft/control.h"
#include "net_resolver/nameservers.h"
#include "net_resolver/resolver.h"
#include "ssh_agent/ssh_agent.h"

namespace quorvane::headless {

// nft_ is bound once to the system nft program and this identity, and every later firewall call
// reuses it.
LiveIsolation::LiveIsolation(std::string_view identity)
    : nft_(net_nft::for_daemon(net_nft::system_nft(), identity)) {}

std::optional<std::string> LiveIsolation::ssh_agent_start(const std::string& tab_id,
                                                          const std::optional<std::string>& key) {
  auto socket = ssh_agent::ssh_agent_start(tab_id, key);
  // No socket from the agent module becomes nullopt; otherwise the socket path is returned as a
  // string.
  if (!socket) return std::nullopt;
  return socket->string();
}

void LiveIsolation::ssh_agent_stop(const std::string& tab_id) { ssh_agent::ssh_agent_stop(tab_id); }

void LiveIsolation::ssh_agent_stop_all() { ssh_agent::ssh_agent_stop_all(); }

bool LiveIsolation::has_ambient_caps() { return headless::has_ambient_caps(); }

// Deletes through nft_, so only tables named with this daemon's identity are addressed.
void LiveIsolation::nft_delete_tables(const std::string& tab_id) { net_nft::nft_delete_tables(tab_id, nft_); }

std::vector<std::string> LiveIsolation::nft_delete_tables_of(const std::vector<std::string>& tab_ids) {
  return net_nft::nft_delete_tables_of(tab_ids, nft_);
}

void LiveIsolation::nft_delete_left_tables(const std::vector<std::string>& tables) {
  net_nft::nft_delete_left_tables(tables, nft_);
}

std::optional<std::string> LiveIsolation::cgroup_tab_dir(const std::string& tab_id) {
  return cgroup::cgroup_tab_dir(tab_id);
}

lib::Result<lib::UniqueFd> LiveIsolation::cgroup_open_tab_procs(const std::string& tab_id) {
  return cgroup::cgroup_open_tab_procs(tab_id);
}

bool LiveIsolation::nft_apply_net_off(const std::string& tab_id, const std::string& cgroup) {
  return net_nft::nft_apply_net_off(tab_id, cgroup, nft_);
}

// Only the presets, domains and cidrs fields of the settings reach the allowlist builder, in that
// order.
net_policy::NetAllowlist LiveIsolation::build_effective_allowlist(const NetAllowSettings& allow) {
  return net_policy::build_effective_allowlist(allow.presets, allow.domains, allow.cidrs);
}

std::vector<std::string> LiveIsolation::host_nameservers() { return net_resolver::host_nameservers(); }

bool LiveIsolation::nft_apply_domain_allowlist(const std::string& tab_id, const std::string& cgroup,
                                               const std::vector<net_policy::IpCidr>& cidrs,
                                               const std::vector<std::string>& nameservers) {
  return net_nft::nft_apply_domain_allowlist(tab_id, cgroup, cidrs, nameservers, nft_);
}

lib::Result<ResolverHandle> LiveIsolation::spawn_net_resolver(const std::string& tab_id,
                                                              net_policy::NetAllowlist allow,
                                                              const std::string& nameserver) {
  return net_resolver::spawn_net_resolver(tab_id, allow, nameserver);
}

bool LiveIsolation::nft_apply_cidr_allowlist(const std::string& tab_id, const std::string& cgroup,
                                             const std::vector<net_policy::IpCidr>& cidrs,
                                             const std::vector<std::string>& nameservers) {
  return net_nft::nft_apply_cidr_allowlist(tab_id, cgroup, cidrs, nameservers, nft_);
}

bool LiveIsolation::nft_apply_metering(const std::string& tab_id, const std::string& cgroup) {
  return net_nft::nft_apply_metering(tab_id, cgroup, nft_);
}

// Each pair is read as (tab id, cgroup) and becomes one MeteringTarget, keeping the input order.
std::vector<bool> LiveIsolation::nft_apply_metering_all(const std::vector<std::pair<std::string, std::string>>& tabs) {
  std::vector<net_nft::MeteringTarget> targets;
  targets.reserve(tabs.size());
  for (const auto& [tab_id, cgroup] : tabs) targets.push_back({tab_id, cgroup});
  return net_nft::nft_apply_metering_all(targets, nft_);
}

// Builds one TableLoad per table, in input order. The kind of table picks the rule set. kNetOff
// becomes kConfine with no ranges or nameservers. kDomainAllowlist keeps its kind. kRangeAllowlist
// is loaded as kCidrAllowlist. Both allowlists carry the table's cidrs and nameservers.
std::vector<bool> LiveIsolation::nft_apply_confining_all(const std::vector<ConfiningTable>& tables) {
  std::vector<net_nft::TableLoad> loads;
  loads.reserve(tables.size());
  for (const ConfiningTable& t : tables) {
    using net_nft::RuleSetKind;
    switch (t.kind) {
      case ConfiningTable::Kind::kNetOff:
        // The net-off kind drops t.cidrs and t.nameservers: the confine set gets empty ones.
        loads.push_back({t.tab_id, {RuleSetKind::kConfine, t.cgroup, {}, {}}});
        break;
      case ConfiningTable::Kind::kDomainAllowlist:
        loads.push_back({t.tab_id, {RuleSetKind::kDomainAllowlist, t.cgroup, t.cidrs, t.nameservers}});
        break;
      case ConfiningTable::Kind::kRangeAllowlist:
        loads.push_back({t.tab_id, {RuleSetKind::kCidrAllowlist, t.cgroup, t.cidrs, t.nameservers}});
        break;
    }
  }
  // The whole batch goes to net_nft in one call, which returns the flags.
  return net_nft::nft_apply_tables_all(loads, nft_);
}

// Both lookups go by bare program name through lib::resolve_program; nullopt means the program was
// not found.
std::optional<std::string> LiveIsolation::find_setpriv() { return lib::resolve_program("setpriv"); }
std::optional<std::string> LiveIsolation::find_bwrap() { return lib::resolve_program("bwrap"); }

}  // namespace quorvane::headless
