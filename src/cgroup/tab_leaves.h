// The per-tab leaves below the control-group root: creating a tab's leaf
// with its limits, listing its processes, killing and removing it.
//
// Every operation does nothing without a root. In read-only mode only the
// leaves this process created itself are used: a read-only daemon restores
// the same tab ids as the writing daemon it runs beside, and must neither
// join, list nor kill that daemon's leaves.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/guarded.h"
#include "model/tab_settings.h"

namespace quorvane::cgroup {

inline constexpr std::uint64_t kCpuPeriodMicros = 100000;

inline constexpr char kLogLeafFailed[] = "cgroup: could not create {}: {}";
inline constexpr char kLogLimitFailed[] = "cgroup: could not write {}";
inline constexpr char kLogJoinFailed[] = "cgroup: could not move pid {} into {}";

// The leaf's name "tab-<id>", or nothing for an id that is not one plain
// path component (empty, ".", "..", or holding "/" or a NUL).
std::optional<std::string> leaf_name(std::string_view tab_id);

// The text written to cpu.max for a quota in percent of one CPU.
std::string cpu_max_text(std::uint32_t percent);

class TabLeaves {
 public:
  TabLeaves(std::optional<std::filesystem::path> root, bool read_only);

  const std::optional<std::filesystem::path>& root() const { return root_; }

  // <root>/tab-<id>, when there is a root and the id makes a leaf name.
  std::optional<std::filesystem::path> tab_dir(std::string_view tab_id) const;

  // Creates the leaf without limits (an existing one is reused outside
  // read-only mode) and returns it; none without a root or when it cannot
  // be made. Failures are logged at debug level.
  std::optional<std::filesystem::path> make_leaf(std::string_view tab_id);

  // Creates the leaf (an existing one is reused outside read-only mode),
  // writes the limits that are set and moves the child into it. Failures are
  // logged at debug level and leave the tab unconfined.
  void apply_limits(std::string_view tab_id, pid_t child_pid, const model::TabResourceLimits& limits);

  // The ids listed in the leaf's cgroup.procs; empty when unknown.
  std::vector<pid_t> tab_pids(std::string_view tab_id) const;

  // Writes "1" to the leaf's cgroup.kill, then removes the leaf; failures
  // are ignored.
  void kill_tab(std::string_view tab_id);

 private:
  bool usable(std::string_view tab_id) const;

  std::optional<std::filesystem::path> root_;
  bool read_only_;
  // Leaves created by this process (consulted in read-only mode).
  lib::Guarded<std::set<std::string>> created_;
};

// The daemon's leaves over the process-wide root and read-only flag, made on
// first use (after the start-up set-up).
TabLeaves& daemon_leaves();

void cgroup_apply_limits(std::string_view tab_id, pid_t child_pid, const model::TabResourceLimits& limits);
std::vector<pid_t> cgroup_tab_pids(std::string_view tab_id);
void cgroup_kill_tab(std::string_view tab_id);
std::optional<std::filesystem::path> cgroup_tab_dir(std::string_view tab_id);

}  // namespace quorvane::cgroup
