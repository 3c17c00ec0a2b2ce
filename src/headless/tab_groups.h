// The control-group operations on a tab's leaf that the request step, the
// respawn and the shutdown use. Without per-tab control groups every
// operation does nothing and a tab lists no processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tab_settings.h"

namespace quorvane::headless {

class TabGroupServices {
 public:
  virtual ~TabGroupServices() = default;
  // At spawn: writes the limits that are set and moves the child into the
  // tab's leaf; nothing when no limit is set.
  virtual void apply_limits(const std::string& tab_id, pid_t child_pid, const model::TabResourceLimits& limits) = 0;
  // On a running tab: rewrites every limit (unset ones as unlimited) and
  // moves the child into the leaf; logs the change once.
  virtual void reapply_limits(const std::string& tab_id, pid_t child_pid,
                              const model::TabResourceLimits& limits) = 0;
  // The process ids listed in the tab's leaf; empty when none or unknown.
  virtual std::vector<pid_t> tab_pids(const std::string& tab_id) = 0;
  // Kills whatever remains in the leaf and removes it.
  virtual void kill_tab(const std::string& tab_id) = 0;
  // Kills every process in the tab's leaf and waits (at most `wait`) until
  // the kernel reports it empty; the leaf stays. The processes still listed
  // then; none when the daemon has no leaf for the tab.
  virtual std::optional<std::vector<pid_t>> end_members(const std::string&, std::chrono::milliseconds) {
    return std::nullopt;
  }
  // Removes leaves of closed tabs that were still emptying at their kill.
  virtual void retry_removals() {}
  // Why no tab's limits can be applied (the daemon has no control group of
  // its own to put them in); none when they can.
  virtual std::optional<std::string> limits_refusal() const { return std::nullopt; }
};

// Why limits are not applied when the daemon runs without control groups.
inline constexpr std::string_view kNoTabGroups = "the daemon runs without control groups";

class NoTabGroups final : public TabGroupServices {
 public:
  std::optional<std::string> limits_refusal() const override { return std::string(kNoTabGroups); }
  void apply_limits(const std::string&, pid_t, const model::TabResourceLimits&) override {}
  void reapply_limits(const std::string&, pid_t, const model::TabResourceLimits&) override {}
  std::vector<pid_t> tab_pids(const std::string&) override { return {}; }
  void kill_tab(const std::string&) override {}
};

// Per field: the tab's own limit when set, else the default's.
model::TabResourceLimits effective_limits(const model::TabResourceLimits& own,
                                          const model::TabResourceLimits& defaults);

}  // namespace quorvane::headless
