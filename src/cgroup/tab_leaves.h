// The per-tab leaves below the control-group root: naming and creating a
// tab's leaf, opening it for a new program to join, writing its limits, listing its
// processes, killing and removing it.
//
// Every operation does nothing without a root. In read-only mode only the
// leaves this process created itself are used: a read-only daemon restores
// the same tab ids as the writing daemon it runs beside, and must neither
// join, write, list nor kill that daemon's leaves. Control files are only
// written when the kernel provides them; none is ever created here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/guarded.h"
#include "lib/result.h"
#include "lib/unique_fd.h"
#include "model/tab_settings.h"

namespace quorvane::cgroup {

inline constexpr std::uint64_t kCpuPeriodMicros = 100000;
inline constexpr std::string_view kUnlimited = "max";
inline constexpr std::string_view kCpuUnlimited = "max 100000";

inline constexpr char kLogApplyNoLeaf[] = "cgroup: could not create {}; tab {} unlimited";
inline constexpr char kLogApplied[] = "cgroup: applied limits to tab {} (pid {}) at {}";
inline constexpr char kLogApplyMoveFailed[] = "cgroup: could not move pid {} (tab {}) into {}";
inline constexpr char kLogReapplyNoLeaf[] = "cgroup: could not create {}; tab {} left as-is";
inline constexpr char kLogReapplied[] = "cgroup: re-applied limits to tab {} (pid {})";
// Why a leaf cannot be joined (besides the system's reason).
inline constexpr std::string_view kNoLeafRoot = "no control-group root";
inline constexpr std::string_view kLeafNotOurs = "the leaf was not made by this daemon";

// How long a kill waits for the kernel to empty the leaf before removing it.
inline constexpr std::chrono::milliseconds kKillWait{200};

// The tab id as a leaf name part: every ASCII letter, digit and "-" kept,
// every other character (one Unicode scalar, whatever its byte length; each
// ill-formed byte run counts as one) replaced by one "_", and then, when a
// character was replaced, "_" and the CRC-32 of the whole id (eight
// hexadecimal digits), so that no two ids share a leaf. The result is
// always one plain path component.
std::string cgroup_leaf_name(std::string_view tab_id);

// The text written to cpu.max for a quota in percent of one CPU.
std::string cpu_max_text(std::uint32_t percent);

// The platform around the leaves; tests point it at a fixture tree.
struct LeafHost {
  // The cgroup2 mount the relative leaf paths are taken against.
  std::filesystem::path mount{"/sys/fs/cgroup"};
  // This process's id: never moved into a tab's leaf.
  std::uint32_t self_pid = 0;  // 0: getpid()
  std::chrono::milliseconds kill_wait = kKillWait;
};

class TabLeaves {
 public:
  TabLeaves(std::optional<std::filesystem::path> root, bool read_only, LeafHost host = {});

  const std::optional<std::filesystem::path>& root() const { return root_; }

  // <root>/tab-<leaf name>, without touching the file system.
  std::optional<std::filesystem::path> leaf_path(std::string_view tab_id) const;

  // Creates the leaf (with any missing parent; an existing one is fine) and
  // returns its path relative to the mount, without a leading "/". None
  // without a root, when it cannot be created or lies outside the mount.
  std::optional<std::string> tab_dir(std::string_view tab_id);

  // The leaf's cgroup.procs, open for writing (close-on-exec), for a new
  // program to join the leaf before it starts (lib::SpawnRequest's
  // cgroup_procs_fd). An error with the cause without a root, for a leaf
  // this process may not use, or when the file cannot be opened.
  lib::Result<lib::UniqueFd> open_procs(std::string_view tab_id) const;

  // At spawn: writes the axes that are set and moves the child in; nothing
  // when no axis is set (a memory text that does not convert and a CPU quota
  // of 0 count as unset) or the pid is below 2 or our own.
  void apply_limits(std::string_view tab_id, std::uint32_t pid, const model::TabResourceLimits& limits);

  // On a running tab: writes all three axes ("max" / "max 100000" for unset
  // ones) and moves the child in.
  void reapply_limits(std::string_view tab_id, std::uint32_t pid, const model::TabResourceLimits& limits);

  // The ids listed in the leaf's cgroup.procs; empty when unknown.
  std::vector<std::uint32_t> tab_pids(std::string_view tab_id) const;

  // Kills every member of the tab's leaf and waits until the kernel reports
  // it empty (at most `wait`); the leaf stays for the tab's next program.
  // The members still listed then (empty when all ended); none when this
  // process has no leaf for the tab.
  std::optional<std::vector<std::uint32_t>> end_members(std::string_view tab_id, std::chrono::milliseconds wait);

  // Writes "1" to cgroup.kill, waits until the kernel reports the leaf
  // empty (at most the host's kill_wait) and removes it. A leaf still busy
  // is remembered and removed by a later retry_removals().
  void kill_tab(std::string_view tab_id);

  // Removes the remembered busy leaves that have emptied since.
  void retry_removals();
  std::size_t pending_removals() const;

 private:
  // The leaf, created if needed and usable by this process; none otherwise.
  std::optional<std::filesystem::path> make_leaf(std::string_view tab_id);
  bool usable(std::string_view tab_id) const;
  bool skip_pid(std::uint32_t pid) const;

  std::optional<std::filesystem::path> root_;
  bool read_only_;
  LeafHost host_;
  // Leaves created by this process (consulted in read-only mode).
  lib::Guarded<std::set<std::string>> created_;
  // Killed leaves the kernel had not emptied yet: tab id -> leaf path.
  lib::Guarded<std::map<std::string, std::filesystem::path>> busy_;
};

// The daemon's leaves over the process-wide root and read-only flag, made on
// first use (after the start-up set-up).
TabLeaves& daemon_leaves();

std::optional<std::string> cgroup_tab_dir(std::string_view tab_id);
lib::Result<lib::UniqueFd> cgroup_open_tab_procs(std::string_view tab_id);
void cgroup_apply_limits(std::string_view tab_id, std::uint32_t pid, const model::TabResourceLimits& limits);
void cgroup_kill_tab(std::string_view tab_id);
std::vector<std::uint32_t> cgroup_tab_pids(std::string_view tab_id);

}  // namespace quorvane::cgroup
