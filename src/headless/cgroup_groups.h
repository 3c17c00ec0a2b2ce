// The tabs' control-group services over the daemon's per-tab leaves.
#pragma once

#include <cstdint>

#include "cgroup/root_cell.h"
#include "cgroup/tab_leaves.h"
#include "headless/process_tree.h"
#include "headless/tab_groups.h"

namespace quorvane::headless {

class CgroupTabGroups final : public TabGroupServices {
 public:
  explicit CgroupTabGroups(cgroup::TabLeaves& leaves) : leaves_(leaves) {}
  void apply_limits(const std::string& tab_id, pid_t child_pid, const model::TabResourceLimits& limits) override {
    leaves_.apply_limits(tab_id, as_leaf_pid(child_pid), limits);
  }
  void reapply_limits(const std::string& tab_id, pid_t child_pid, const model::TabResourceLimits& limits) override {
    leaves_.reapply_limits(tab_id, as_leaf_pid(child_pid), limits);
  }
  std::vector<pid_t> tab_pids(const std::string& tab_id) override { return real_pids(leaves_.tab_pids(tab_id)); }
  std::optional<std::vector<pid_t>> end_members(const std::string& tab_id, std::chrono::milliseconds wait) override {
    auto left = leaves_.end_members(tab_id, wait);
    if (!left) return std::nullopt;
    return real_pids(*left);
  }
  void kill_tab(const std::string& tab_id) override { leaves_.kill_tab(tab_id); }
  void retry_removals() override { leaves_.retry_removals(); }
  std::optional<std::string> limits_refusal() const override {
    if (leaves_.root()) return std::nullopt;
    return cgroup::tab_cgroup_absence();
  }

 private:
  // Only real process ids: a 0 or an id beyond pid_t would make a signal
  // reach a whole process group (or every process).
  static std::vector<pid_t> real_pids(const std::vector<std::uint32_t>& pids) {
    std::vector<pid_t> out;
    for (std::uint32_t p : pids) {
      if (const auto pid = real_pid(p)) out.push_back(*pid);
    }
    return out;
  }
  // A tab without a child (-1) moves nothing: 0 is below every usable id.
  static std::uint32_t as_leaf_pid(pid_t pid) { return pid > 0 ? static_cast<std::uint32_t>(pid) : 0; }

  cgroup::TabLeaves& leaves_;
};

}  // namespace quorvane::headless
