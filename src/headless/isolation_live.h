// The isolation services of the running daemon: per-tab SSH agents and
// control-group leaves are live; the facilities not built here answer as
// UnavailableIsolation does.
#pragma once

#include "headless/isolation.h"

namespace quorvane::headless {

class DaemonIsolation final : public UnavailableIsolation {
 public:
  std::optional<std::string> ssh_agent_start(const std::string& tab_id,
                                             const std::optional<std::string>& key) override;
  void ssh_agent_stop(const std::string& tab_id) override;
  std::optional<std::string> cgroup_tab_dir(const std::string& tab_id) override;
  void cgroup_enter_tab(const std::string& tab_id, pid_t pid) override;
};

}  // namespace quorvane::headless
