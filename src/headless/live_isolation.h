// The daemon's isolation services: firewall tables through nft, control-group
// leaves through the daemon's tab leaves, per-tab SSH agents, the host's
// resolvers and the tab's resolver thread, the ambient-capability probe, and
// the wrapper programs found on PATH's absolute entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "headless/isolation.h"
#include "net_nft/control.h"

namespace quorvane::headless {

class LiveIsolation final : public IsolationServices {
 public:
  // `identity`: the daemon's identity (tab_reaper/identity.h), named by every
  // firewall table it loads.
  explicit LiveIsolation(std::string_view identity);

  std::optional<std::string> ssh_agent_start(const std::string& tab_id,
                                             const std::optional<std::string>& key) override;
  void ssh_agent_stop(const std::string& tab_id) override;
  void ssh_agent_stop_all() override;
  bool has_ambient_caps() override;
  void nft_delete_tables(const std::string& tab_id) override;
  std::vector<std::string> nft_delete_tables_of(const std::vector<std::string>& tab_ids) override;
  void nft_delete_left_tables(const std::vector<std::string>& tables) override;
  std::optional<std::string> cgroup_tab_dir(const std::string& tab_id) override;
  lib::Result<lib::UniqueFd> cgroup_open_tab_procs(const std::string& tab_id) override;
  bool nft_apply_net_off(const std::string& tab_id, const std::string& cgroup) override;
  net_policy::NetAllowlist build_effective_allowlist(const NetAllowSettings& allow) override;
  std::vector<std::string> host_nameservers() override;
  bool nft_apply_domain_allowlist(const std::string& tab_id, const std::string& cgroup,
                                  const std::vector<net_policy::IpCidr>& cidrs,
                                  const std::vector<std::string>& nameservers) override;
  lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id, net_policy::NetAllowlist allow,
                                                 const std::string& nameserver) override;
  bool nft_apply_cidr_allowlist(const std::string& tab_id, const std::string& cgroup,
                                const std::vector<net_policy::IpCidr>& cidrs,
                                const std::vector<std::string>& nameservers) override;
  bool nft_apply_metering(const std::string& tab_id, const std::string& cgroup) override;
  std::vector<bool> nft_apply_metering_all(const std::vector<std::pair<std::string, std::string>>& tabs) override;
  std::vector<bool> nft_apply_confining_all(const std::vector<ConfiningTable>& tables) override;
  std::optional<std::string> find_setpriv() override;
  std::optional<std::string> find_bwrap() override;

 private:
  net_nft::NftTool nft_;
};

}  // namespace quorvane::headless
