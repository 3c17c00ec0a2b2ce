// The per-tab isolation operations spawning calls: SSH agent, firewall
// tables, DNS client, control groups and the wrapper programs. The
// subsystems behind them are reached through this interface (the daemon's
// is LiveIsolation, live_isolation.h); UnavailableIsolation answers "not
// available" for each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/log_sink.h"
#include "headless/net_allow.h"
#include "lib/result.h"
#include "lib/unique_fd.h"
#include "model/tab_settings.h"
#include "net_policy/allowlist.h"
#include "net_resolver/resolver.h"

namespace quorvane::headless {

// The DNS log and the resolver thread's handle are the resolver module's.
using DnsLogEntry = net_resolver::DnsLogEntry;
using ResolverHandle = net_resolver::ResolverHandle;

// A tab's confining firewall table: its kind and what its rule set is made
// of (the ranges and the host's resolvers for an allowlist).
struct ConfiningTable {
  enum class Kind { kNetOff, kDomainAllowlist, kRangeAllowlist };
  Kind kind = Kind::kNetOff;
  std::string tab_id;
  std::string cgroup;
  std::vector<net_policy::IpCidr> cidrs;
  std::vector<std::string> nameservers;
};

// What became of a confining table loaded before its tab's spawn.
struct PreloadedTable {
  ConfiningTable::Kind kind = ConfiningTable::Kind::kNetOff;
  bool loaded = false;
};

// Called from several threads at once: a restart spawns saved tabs on
// launcher threads side by side.
class IsolationServices {
 public:
  virtual ~IsolationServices() = default;

  // Socket path of the tab's new agent, or none (the service warns).
  virtual std::optional<std::string> ssh_agent_start(const std::string& tab_id,
                                                     const std::optional<std::string>& key) = 0;
  // Stops the tab's agent and removes its socket; nothing when none runs.
  virtual void ssh_agent_stop(const std::string& tab_id) = 0;
  // Stops every agent still running for any tab (at a stop: also the agent
  // of a tab whose close has not finished yet).
  virtual void ssh_agent_stop_all() {}
  virtual bool has_ambient_caps() = 0;
  virtual void nft_delete_tables(const std::string& tab_id) = 0;
  // The start-up clean-up of the tables earlier runs left for these tabs, in
  // one go; afterwards a tab without a table costs no firewall run. Returns
  // the tables of this daemon an earlier run left with no tab among them
  // (for nft_delete_left_tables).
  virtual std::vector<std::string> nft_delete_tables_of(const std::vector<std::string>& tab_ids) {
    (void)tab_ids;
    return {};
  }
  // Deletes the tables nft_delete_tables_of found left with no tab, in one go.
  virtual void nft_delete_left_tables(const std::vector<std::string>& tables) { (void)tables; }
  // Creates the tab's control-group leaf; its path relative to the cgroup2
  // mount, or none.
  virtual std::optional<std::string> cgroup_tab_dir(const std::string& tab_id) = 0;
  // The tab's leaf opened for a new program to join before it starts
  // (lib::SpawnRequest::cgroup_procs_fd); an error with the cause when it
  // cannot be.
  virtual lib::Result<lib::UniqueFd> cgroup_open_tab_procs(const std::string& tab_id) = 0;
  virtual bool nft_apply_net_off(const std::string& tab_id, const std::string& cgroup) = 0;
  virtual net_policy::NetAllowlist build_effective_allowlist(const NetAllowSettings& allow) = 0;
  virtual std::vector<std::string> host_nameservers() = 0;
  virtual bool nft_apply_domain_allowlist(const std::string& tab_id, const std::string& cgroup,
                                          const std::vector<net_policy::IpCidr>& cidrs,
                                          const std::vector<std::string>& nameservers) = 0;
  virtual lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id, net_policy::NetAllowlist allow,
                                                         const std::string& nameserver) = 0;
  // DNS goes only to `nameservers` (the host's resolvers).
  virtual bool nft_apply_cidr_allowlist(const std::string& tab_id, const std::string& cgroup,
                                        const std::vector<net_policy::IpCidr>& cidrs,
                                        const std::vector<std::string>& nameservers) = 0;
  virtual bool nft_apply_metering(const std::string& tab_id, const std::string& cgroup) = 0;
  // The metering tables of many tabs (tab id, leaf) at once, one result per
  // tab in order; by default one tab after the other.
  virtual std::vector<bool> nft_apply_metering_all(const std::vector<std::pair<std::string, std::string>>& tabs) {
    std::vector<bool> out;
    for (const auto& [tab_id, cgroup] : tabs) out.push_back(nft_apply_metering(tab_id, cgroup));
    return out;
  }
  // The confining tables of many tabs at once, one result per tab in order;
  // by default one tab after the other.
  virtual std::vector<bool> nft_apply_confining_all(const std::vector<ConfiningTable>& tables);
  // Absolute path of setpriv when it is found, else none.
  virtual std::optional<std::string> find_setpriv() = 0;
  // Absolute path of bwrap when it is found, else none.
  virtual std::optional<std::string> find_bwrap() = 0;
};

// Reports every facility as not available, logged at debug level (at
// warning level for the SSH agent, which the tab asked for). The live
// services derive from it and replace what exists.
class UnavailableIsolation : public IsolationServices {
 public:
  explicit UnavailableIsolation(LogSink log = daemon_log_sink);

  std::optional<std::string> ssh_agent_start(const std::string& tab_id,
                                             const std::optional<std::string>& key) override;
  void ssh_agent_stop(const std::string&) override {}
  bool has_ambient_caps() override { return false; }
  void nft_delete_tables(const std::string&) override {}
  std::optional<std::string> cgroup_tab_dir(const std::string& tab_id) override;
  lib::Result<lib::UniqueFd> cgroup_open_tab_procs(const std::string& tab_id) override;
  bool nft_apply_net_off(const std::string& tab_id, const std::string& cgroup) override;
  net_policy::NetAllowlist build_effective_allowlist(const NetAllowSettings& allow) override;
  std::vector<std::string> host_nameservers() override { return {}; }
  bool nft_apply_domain_allowlist(const std::string& tab_id, const std::string& cgroup,
                                  const std::vector<net_policy::IpCidr>& cidrs,
                                  const std::vector<std::string>& nameservers) override;
  lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id, net_policy::NetAllowlist allow,
                                                 const std::string& nameserver) override;
  bool nft_apply_cidr_allowlist(const std::string& tab_id, const std::string& cgroup,
                                const std::vector<net_policy::IpCidr>& cidrs,
                                const std::vector<std::string>& nameservers) override;
  bool nft_apply_metering(const std::string& tab_id, const std::string& cgroup) override;
  std::optional<std::string> find_setpriv() override;
  std::optional<std::string> find_bwrap() override;

 private:
  void not_available(LogLevel level, const char* what, const std::string& tab_id);
  LogSink log_;
};

// What a read-only copy says of a tab that asks for an SSH agent
// (placeholder: tab id).
inline constexpr std::string_view kGuestNoAgentFormat =
    "ssh_agent: a read-only copy starts no SSH agent; tab {} runs without SSH_AUTH_SOCK";
inline constexpr std::string_view kSshAgentLogTarget = "quorvane::ssh_agent";

// The isolation of a read-only copy, a guest beside the daemon of its home:
// that daemon restores the same tab ids, so every name the live services
// derive from an id (firewall table, control-group leaf, agent socket) is
// the daemon's. The guest loads, replaces, deletes and sweeps no firewall
// table, makes no control-group leaf, and starts, ends or unlinks no SSH
// agent or socket. Its cut tabs are held by their own empty network (the
// bwrap wrapper, which the spawn takes for a cut tab without a table), or
// refused where bwrap is missing; its allowlisted tabs are named in the
// spawn's "not enforced" warning; a tab that asks for an agent starts
// without one, and the log says so. The ambient-capability probe stays
// true to the process, so that its programs still drop what it holds.
class GuestIsolation final : public UnavailableIsolation {
 public:
  explicit GuestIsolation(LogSink log = daemon_log_sink);

  std::optional<std::string> ssh_agent_start(const std::string& tab_id,
                                             const std::optional<std::string>& key) override;
  bool has_ambient_caps() override;

 private:
  LogSink guest_log_;
};

inline constexpr std::string_view kProcSelfStatus = "/proc/self/status";

// Whether a /proc/<pid>/status text shows a non-empty ambient capability
// set: the first "CapAmb:" line whose rest (trimmed, an optional "+", then
// hexadecimal digits that fit 64 bits) reads as a non-zero value.
bool ambient_caps_in_status(std::string_view status_text);
// The same for this process, read anew on every call; false when the file
// cannot be read.
bool has_ambient_caps(const std::string& status_path = std::string(kProcSelfStatus));

// The tab's control-group leaf name: the id with every character other than
// an ASCII letter, digit or "-" replaced by "_".
// The wrapper lines: the wrapper program, its options, "--", then the
// program and its arguments.
struct ProgramLine {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const ProgramLine&, const ProgramLine&) = default;
};
ProgramLine bwrap_wrap_args(const std::string& bwrap_path, ProgramLine inner);
ProgramLine setpriv_wrap_args(const std::string& setpriv_path, ProgramLine inner);

}  // namespace quorvane::headless
