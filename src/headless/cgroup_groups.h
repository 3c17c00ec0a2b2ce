// The tabs' control-group services over the daemon's per-tab leaves.
#pragma once

#include "cgroup/tab_leaves.h"
#include "headless/tab_groups.h"

namespace quorvane::headless {

class CgroupTabGroups final : public TabGroupServices {
 public:
  explicit CgroupTabGroups(cgroup::TabLeaves& leaves) : leaves_(leaves) {}
  void apply_limits(const std::string& tab_id, pid_t child_pid, const model::TabResourceLimits& limits) override {
    leaves_.apply_limits(tab_id, child_pid, limits);
  }
  std::vector<pid_t> tab_pids(const std::string& tab_id) override { return leaves_.tab_pids(tab_id); }
  void kill_tab(const std::string& tab_id) override { leaves_.kill_tab(tab_id); }

 private:
  cgroup::TabLeaves& leaves_;
};

}  // namespace quorvane::headless
