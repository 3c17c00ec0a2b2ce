#include "headless/isolation.h"

#include "lib/process.h"

namespace quorvane::headless {

UnavailableIsolation::UnavailableIsolation(LogSink log) : log_(std::move(log)) {}

void UnavailableIsolation::not_available(LogLevel level, const char* what, const std::string& tab_id) {
  if (log_) log_(level, kLogTarget, std::string(what) + ": not available for tab " + tab_id);
}

std::optional<std::string> UnavailableIsolation::ssh_agent_start(const std::string& tab_id,
                                                                 const std::optional<std::string>&) {
  not_available(LogLevel::Warn, "ssh-agent", tab_id);
  return std::nullopt;
}

std::optional<std::string> UnavailableIsolation::cgroup_tab_dir(const std::string& tab_id) {
  not_available(LogLevel::Debug, "cgroup", tab_id);
  return std::nullopt;
}

bool UnavailableIsolation::nft_apply_net_off(const std::string& tab_id, const std::string&) {
  not_available(LogLevel::Debug, "nft net-off table", tab_id);
  return false;
}

EffectiveAllowlist UnavailableIsolation::build_effective_allowlist(const NetAllowSettings& allow) {
  return EffectiveAllowlist{allow.domains, allow.cidrs};
}

bool UnavailableIsolation::nft_apply_domain_allowlist(const std::string& tab_id, const std::string&,
                                                      const std::vector<std::string>&,
                                                      const std::vector<std::string>&) {
  not_available(LogLevel::Debug, "nft domain allowlist", tab_id);
  return false;
}

lib::Result<ResolverHandle> UnavailableIsolation::spawn_net_resolver(const std::string&, EffectiveAllowlist,
                                                                     const std::string&) {
  return lib::make_error("DNS client not available");
}

bool UnavailableIsolation::nft_apply_cidr_allowlist(const std::string& tab_id, const std::string&,
                                                    const std::vector<std::string>&) {
  not_available(LogLevel::Debug, "nft CIDR allowlist", tab_id);
  return false;
}

bool UnavailableIsolation::nft_apply_metering(const std::string& tab_id, const std::string&) {
  not_available(LogLevel::Debug, "nft metering table", tab_id);
  return false;
}

std::optional<std::string> UnavailableIsolation::find_setpriv() { return lib::resolve_program("setpriv"); }
std::optional<std::string> UnavailableIsolation::find_bwrap() { return lib::resolve_program("bwrap"); }

ProgramLine bwrap_wrap_args(const std::string& bwrap_path, ProgramLine inner) {
  ProgramLine out{bwrap_path, {"--dev-bind", "/", "/", "--proc", "/proc", "--unshare-net", "--die-with-parent", "--"}};
  out.args.push_back(std::move(inner.program));
  for (auto& a : inner.args) out.args.push_back(std::move(a));
  return out;
}

ProgramLine setpriv_wrap_args(const std::string& setpriv_path, ProgramLine inner) {
  ProgramLine out{setpriv_path, {"--ambient-caps=-all", "--inh-caps=-all", "--no-new-privs", "--"}};
  out.args.push_back(std::move(inner.program));
  for (auto& a : inner.args) out.args.push_back(std::move(a));
  return out;
}

}  // namespace quorvane::headless
