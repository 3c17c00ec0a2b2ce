/*
 * Gives the isolation interface its default batch method and the "not available" fallbacks, along
 * with the read-only guest variant, the ambient-capability probe and the wrapper command lines.
 * UnavailableIsolation logs each refused facility through its sink and returns none, false or an
 * error. Building an allowlist and finding setpriv or bwrap still do real work. GuestIsolation
 * keeps those fallbacks but has its own agent warning and a real probe, which reads the status
 * file and parses it with ambient_caps_in_status.
 */
#include "headless/isolation.h"

#include <fmt/format.h>

#include "lib/file_io.h"
#include "lib/process.h"

namespace quorvane::headless {

// Calls the per-kind apply once for each table, in order, so result i belongs to tables[i]; an
// empty input gives an empty result.
std::vector<bool> IsolationServices::nft_apply_confining_all(const std::vector<ConfiningTable>& tables) {
  std::vector<bool> out;
  out.reserve(tables.size());
  for (const ConfiningTable& t : tables) {
    switch (t.kind) {
      case ConfiningTable::Kind::kNetOff:
        out.push_back(nft_apply_net_off(t.tab_id, t.cgroup));
        break;
      case ConfiningTable::Kind::kDomainAllowlist:
        out.push_back(nft_apply_domain_allowlist(t.tab_id, t.cgroup, t.cidrs, t.nameservers));
        break;
      // A range allowlist goes to the CIDR apply with the same ranges and nameservers fields a
      // domain allowlist uses.
      case ConfiningTable::Kind::kRangeAllowlist:
        out.push_back(nft_apply_cidr_allowlist(t.tab_id, t.cgroup, t.cidrs, t.nameservers));
        break;
    }
  }
  return out;
}

// An empty sink is allowed: not_available then logs nothing.
UnavailableIsolation::UnavailableIsolation(LogSink log) : log_(std::move(log)) {}

void UnavailableIsolation::not_available(LogLevel level, const char* what, const std::string& tab_id) {
  if (log_) log_(level, kLogTarget, std::string(what) + ": not available for tab " + tab_id);
}

// Warns rather than debug-logs because the tab asked for an agent; the key is ignored.
std::optional<std::string> UnavailableIsolation::ssh_agent_start(const std::string& tab_id,
                                                                 const std::optional<std::string>&) {
  not_available(LogLevel::Warn, "ssh-agent", tab_id);
  return std::nullopt;
}

std::optional<std::string> UnavailableIsolation::cgroup_tab_dir(const std::string& tab_id) {
  not_available(LogLevel::Debug, "cgroup", tab_id);
  return std::nullopt;
}

lib::Result<lib::UniqueFd> UnavailableIsolation::cgroup_open_tab_procs(const std::string& tab_id) {
  not_available(LogLevel::Debug, "cgroup", tab_id);
  return lib::make_error("control groups not available");
}

bool UnavailableIsolation::nft_apply_net_off(const std::string& tab_id, const std::string&) {
  not_available(LogLevel::Debug, "nft net-off table", tab_id);
  return false;
}

// Computed for real even here, from the presets, domains and ranges, so callers get the same
// allowlist whether or not a firewall exists.
net_policy::NetAllowlist UnavailableIsolation::build_effective_allowlist(const NetAllowSettings& allow) {
  return net_policy::build_effective_allowlist(allow.presets, allow.domains, allow.cidrs);
}

bool UnavailableIsolation::nft_apply_domain_allowlist(const std::string& tab_id, const std::string&,
                                                      const std::vector<net_policy::IpCidr>&,
                                                      const std::vector<std::string>&) {
  not_available(LogLevel::Debug, "nft domain allowlist", tab_id);
  return false;
}

// Fails without logging, unlike the other facilities.
lib::Result<ResolverHandle> UnavailableIsolation::spawn_net_resolver(const std::string&, net_policy::NetAllowlist,
                                                                     const std::string&) {
  return lib::make_error("DNS client not available");
}

bool UnavailableIsolation::nft_apply_cidr_allowlist(const std::string& tab_id, const std::string&,
                                                    const std::vector<net_policy::IpCidr>&,
                                                    const std::vector<std::string>&) {
  not_available(LogLevel::Debug, "nft CIDR allowlist", tab_id);
  return false;
}

bool UnavailableIsolation::nft_apply_metering(const std::string& tab_id, const std::string&) {
  not_available(LogLevel::Debug, "nft metering table", tab_id);
  return false;
}

// Program lookup works even without isolation, since the wrappers need no subsystem.
std::optional<std::string> UnavailableIsolation::find_setpriv() { return lib::resolve_program("setpriv"); }
std::optional<std::string> UnavailableIsolation::find_bwrap() { return lib::resolve_program("bwrap"); }

// The base is built first from a copy of `log`, so moving it into guest_log_ afterwards leaves the
// base's sink intact.
GuestIsolation::GuestIsolation(LogSink log) : UnavailableIsolation(log), guest_log_(std::move(log)) {}

std::optional<std::string> GuestIsolation::ssh_agent_start(const std::string& tab_id,
                                                           const std::optional<std::string>&) {
  if (guest_log_) {
    guest_log_(LogLevel::Warn, kSshAgentLogTarget, fmt::format(fmt::runtime(kGuestNoAgentFormat), tab_id));
  }
  return std::nullopt;
}

// Probes this process for real instead of the base's constant false.
bool GuestIsolation::has_ambient_caps() { return headless::has_ambient_caps(); }

bool ambient_caps_in_status(std::string_view text) {
  constexpr std::string_view kKey = "CapAmb:";
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still examined, and the loop then ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    // For example, "CapAmb:\t+0000000000000400" trims to "0000000000000400" and parses to 0x400,
    // so the function returns true.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) continue;
    std::uint64_t mask = 0;
    bool ok = true;
    for (const char c : value) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      // Once the top four bits are in use, another digit would shift bits out, so a value longer
      // than 64 bits is rejected instead of wrapping.
      if (digit < 0 || (mask >> 60) != 0) {  // not hexadecimal, or beyond 64 bits
        ok = false;
        break;
      }
      mask = (mask << 4) | static_cast<std::uint64_t>(digit);
    }
    // A zero or malformed value does not end the search: a later "CapAmb:" line can still return
    // true.
    if (ok && mask != 0) return true;
  }
  return false;
}

bool has_ambient_caps(const std::string& status_path) {
  const auto text = lib::read_whole_file(status_path);
  // An unreadable file counts as no ambient capabilities.
  return text && ambient_caps_in_status(*text);
}

// For example, inner {"sh", {"-c", "x"}} becomes bwrap_path with the bind and namespace options,
// then "--", "sh", "-c", "x"; the tab gets its own empty network.
ProgramLine bwrap_wrap_args(const std::string& bwrap_path, ProgramLine inner) {
  ProgramLine out{bwrap_path, {"--dev-bind", "/", "/", "--proc", "/proc", "--unshare-net", "--die-with-parent", "--"}};
  out.args.push_back(std::move(inner.program));
  for (auto& a : inner.args) out.args.push_back(std::move(a));
  return out;
}

// Clears the ambient and inheritable sets and forbids new privileges before running the inner
// program.
ProgramLine setpriv_wrap_args(const std::string& setpriv_path, ProgramLine inner) {
  ProgramLine out{setpriv_path, {"--ambient-caps=-all", "--inh-caps=-all", "--no-new-privs", "--"}};
  out.args.push_back(std::move(inner.program));
  for (auto& a : inner.args) out.args.push_back(std::move(a));
  return out;
}

}  // namespace quorvane::headless
