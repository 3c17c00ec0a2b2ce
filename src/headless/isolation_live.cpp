/*
 * Forwards DaemonIsolation's SSH-agent and control-group calls to the ssh_agent and cgroup
 * modules. Every other isolation call falls to the UnavailableIsolation base.
 */
#include "headless/isolation_live.h"

#include "cgroup/tab_leaves.h"
#include "ssh_agent/ssh_agent.h"

namespace quorvane::headless {

std::optional<std::string> DaemonIsolation::ssh_agent_start(const std::string& tab_id,
                                                            const std::optional<std::string>& key) {
  auto socket = ssh_agent::ssh_agent_start(tab_id, key);
  // A failed agent start yields no socket, so the caller gets nullopt rather than an empty path.
  if (!socket) return std::nullopt;
  return socket->string();
}

void DaemonIsolation::ssh_agent_stop(const std::string& tab_id) { ssh_agent::ssh_agent_stop(tab_id); }

std::optional<std::string> DaemonIsolation::cgroup_tab_dir(const std::string& tab_id) {
  return cgroup::cgroup_tab_dir(tab_id);
}

void DaemonIsolation::cgroup_enter_tab(const std::string& tab_id, pid_t pid) {
  // No child (-1) moves nothing: 0 is below every id the leaf accepts.
  cgroup::cgroup_enter_tab(tab_id, pid > 0 ? static_cast<std::uint32_t>(pid) : 0);
}

}  // namespace quorvane::headless
