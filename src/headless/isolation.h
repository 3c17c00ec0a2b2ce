// The per-tab isolation operations spawning calls: SSH agent, firewall
// tables, DNS client, control groups and the wrapper programs. The
// subsystems behind them are reached through this interface; until they
// exist, UnavailableIsolation answers "not available" for each.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/log_sink.h"
#include "headless/net_allow.h"
#include "model/tab_settings.h"
#include "lib/result.h"

namespace quorvane::headless {

struct EffectiveAllowlist {
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;
};

struct DnsLogEntry {
  std::string domain;
  std::vector<std::string> addresses;
  bool allowed = false;
};

// A tab's DNS client thread: its stop flag and its DNS log. Releasing the
// handle sets the stop flag.
class ResolverHandle {
 public:
  ResolverHandle(std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::pair<std::mutex, std::vector<DnsLogEntry>>> log)
      : stop_(std::move(stop)), log_(std::move(log)) {}
  ~ResolverHandle() {
    if (stop_) stop_->store(true);
  }
  ResolverHandle(ResolverHandle&&) noexcept = default;
  ResolverHandle& operator=(ResolverHandle&& o) noexcept {
    if (this != &o) {
      if (stop_) stop_->store(true);
      stop_ = std::move(o.stop_);
      log_ = std::move(o.log_);
    }
    return *this;
  }

  const std::shared_ptr<std::pair<std::mutex, std::vector<DnsLogEntry>>>& dns_log() const { return log_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::pair<std::mutex, std::vector<DnsLogEntry>>> log_;
};

class IsolationServices {
 public:
  virtual ~IsolationServices() = default;

  // Socket path of the tab's new agent, or none (the service warns).
  virtual std::optional<std::string> ssh_agent_start(const std::string& tab_id,
                                                     const std::optional<std::string>& key) = 0;
  // Stops the tab's agent and removes its socket; nothing when none runs.
  virtual void ssh_agent_stop(const std::string& tab_id) = 0;
  virtual bool has_ambient_caps() = 0;
  virtual void nft_delete_tables(const std::string& tab_id) = 0;
  // Creates the tab's control-group leaf; its path relative to the cgroup2
  // mount, or none.
  virtual std::optional<std::string> cgroup_tab_dir(const std::string& tab_id) = 0;
  // Moves a started child into the tab's leaf; failures are ignored.
  virtual void cgroup_enter_tab(const std::string& tab_id, pid_t pid) = 0;
  virtual bool nft_apply_net_off(const std::string& tab_id, const std::string& cgroup) = 0;
  virtual EffectiveAllowlist build_effective_allowlist(const NetAllowSettings& allow) = 0;
  virtual std::vector<std::string> host_nameservers() = 0;
  virtual bool nft_apply_domain_allowlist(const std::string& tab_id, const std::string& cgroup,
                                          const std::vector<std::string>& cidrs,
                                          const std::vector<std::string>& nameservers) = 0;
  virtual lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id,
                                                                          EffectiveAllowlist allow,
                                                                          const std::string& nameserver) = 0;
  virtual bool nft_apply_cidr_allowlist(const std::string& tab_id, const std::string& cgroup,
                                        const std::vector<std::string>& cidrs) = 0;
  virtual bool nft_apply_metering(const std::string& tab_id, const std::string& cgroup) = 0;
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
  void cgroup_enter_tab(const std::string&, pid_t) override {}
  bool nft_apply_net_off(const std::string& tab_id, const std::string& cgroup) override;
  EffectiveAllowlist build_effective_allowlist(const NetAllowSettings& allow) override;
  std::vector<std::string> host_nameservers() override { return {}; }
  bool nft_apply_domain_allowlist(const std::string& tab_id, const std::string& cgroup,
                                  const std::vector<std::string>& cidrs,
                                  const std::vector<std::string>& nameservers) override;
  lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id,
                                                                  EffectiveAllowlist allow,
                                                                  const std::string& nameserver) override;
  bool nft_apply_cidr_allowlist(const std::string& tab_id, const std::string& cgroup,
                                const std::vector<std::string>& cidrs) override;
  bool nft_apply_metering(const std::string& tab_id, const std::string& cgroup) override;
  std::optional<std::string> find_setpriv() override;
  std::optional<std::string> find_bwrap() override;

 private:
  void not_available(LogLevel level, const char* what, const std::string& tab_id);
  LogSink log_;
};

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
