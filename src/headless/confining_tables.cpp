/*
 * Builds the confining firewall table each starting tab would get and loads all of them in one
 * call. confining_table_for chooses the table from the tab's state: none without a control-group
 * leaf, a network-off table for a cut tab when capabilities are present, otherwise a domain or
 * range allowlist. preload_confining_tables collects the tables and their owning tabs in step,
 * then records on each owner the table's kind and whether its load succeeded.
 */
#include "headless/confining_tables.h"

#include <vector>

namespace quorvane::headless {

NetAllowSettings allow_settings_of(const TabSpawnInputs& in) {
  return NetAllowSettings{in.state.net_allow_presets, in.state.net_allow_domains, in.state.net_allow_cidrs};
}

std::optional<ConfiningTable> confining_table_for(const TabSpawnInputs& in, IsolationServices& iso, bool caps) {
  const std::optional<std::string> cgroup = iso.cgroup_tab_dir(in.state.id);
  // No leaf means no table, even for a cut tab: the table matches on the leaf's path.
  if (!cgroup) return std::nullopt;
  ConfiningTable t;
  t.tab_id = in.state.id;
  t.cgroup = *cgroup;
  if (in.state.net_disabled) {
    if (!caps) return std::nullopt;  // wrapped in an empty network namespace instead
    t.kind = ConfiningTable::Kind::kNetOff;
    return t;
  }
  net_policy::NetAllowlist allow = iso.build_effective_allowlist(allow_settings_of(in));
  if (allow.domains.empty() && allow.cidrs.empty()) return std::nullopt;  // metering only
  // Names are enforced only with the capabilities the DNS client needs;
  // without them the ranges still are.
  t.kind = !allow.domains.empty() && caps ? ConfiningTable::Kind::kDomainAllowlist
                                           : ConfiningTable::Kind::kRangeAllowlist;
  t.cidrs = std::move(allow.cidrs);
  t.nameservers = iso.host_nameservers();
  return t;
}

void preload_confining_tables(std::span<TabSpawnInputs* const> tabs, IsolationServices& iso) {
  // Asked once for the whole batch, so every tab is judged by the same answer.
  const bool caps = iso.has_ambient_caps();
  std::vector<ConfiningTable> tables;
  std::vector<TabSpawnInputs*> owners;
  for (TabSpawnInputs* in : tabs) {
    if (std::optional<ConfiningTable> t = confining_table_for(*in, iso, caps)) {
      tables.push_back(std::move(*t));
      owners.push_back(in);
    }
  }
  if (tables.empty()) return;
  // Results pair with tables by index; a shorter answer marks the tabs past its end as not loaded,
  // e.g. three tables and two results leave the third false.
  const std::vector<bool> loaded = iso.nft_apply_confining_all(tables);
  for (std::size_t i = 0; i < owners.size(); ++i) {
    owners[i]->preloaded_table = PreloadedTable{tables[i].kind, i < loaded.size() && loaded[i]};
  }
}

}  // namespace quorvane::headless
