// Finding and preparing the daemon's control-group subtree at start-up, and
// reaping the tab leaves an earlier run left behind. Per-tab groups are used
// only on a real cgroup2 mount (checked by the file system's magic number)
// whose subtree this process may write; otherwise the root stays absent and
// tabs run without limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/result.h"

namespace quorvane::cgroup {

inline constexpr char kLogTarget[] = "quorvane::cgroup";

inline constexpr std::string_view kCgroupMount = "/sys/fs/cgroup";
inline constexpr std::string_view kProcSelfCgroup = "/proc/self/cgroup";
inline constexpr std::string_view kV2EntryPrefix = "0::";
inline constexpr std::string_view kProbeDirName = "quorvane.probe";
inline constexpr std::string_view kSupervisorDirName = "supervisor";
inline constexpr std::string_view kTabLeafPrefix = "tab-";
// statfs() f_type of a cgroup2 file system.
inline constexpr unsigned long kCgroup2SuperMagic = 0x63677270UL;

// How long reaping waits for one stale leaf's members to die.
inline constexpr std::chrono::milliseconds kReapWait{200};

inline constexpr std::string_view kControllerWrites[] = {"+memory", "+cpu", "+pids"};

inline constexpr char kLogNotDirectory[] = "cgroup: own cgroup {} not a directory; limits disabled";
inline constexpr char kLogNotCgroup2[] = "cgroup: own cgroup {} is not on a cgroup2 mount; limits disabled";
inline constexpr char kLogNotWritable[] =
    "cgroup: {} not writable (no Delegate=yes / cgroup v1?); per-tab limits disabled";
inline constexpr char kLogMoveFailed[] = "cgroup: could not move daemon into supervisor leaf; per-tab limits disabled";
// Why per-tab groups cannot be used, as the limits warning names it.
inline constexpr char kWhyUnreadable[] = "{} could not be read";
inline constexpr char kWhyNoV2Group[] = "{} names no cgroup v2 group";
inline constexpr char kWhyNotDirectory[] = "{} is not a directory";
inline constexpr char kWhyNotCgroup2[] = "{} is not on a cgroup2 mount";
inline constexpr char kWhyNotWritable[] = "{} is not writable (no delegated subtree)";
inline constexpr char kWhyMoveFailed[] = "the daemon could not move itself into {}";
inline constexpr char kWhyReadOnly[] = "a read-only copy uses no control groups";
inline constexpr char kLogReadOnly[] = "cgroup: read-only copy; per-tab limits disabled";
inline constexpr char kLogEnabled[] = "cgroup: per-tab resource limits enabled under {}";
inline constexpr char kLogReaped[] = "cgroup: reaped {} stale tab cgroup(s) (orphans from a prior run)";

// The platform as the set-up sees it; tests point it at a fixture tree.
struct CgroupHost {
  std::filesystem::path mount{kCgroupMount};
  std::filesystem::path self_cgroup_file{kProcSelfCgroup};
  // True when the directory lies on a cgroup2 file system (default: statfs
  // magic number).
  std::function<bool(const std::filesystem::path&)> is_cgroup2;
  // This process's id (default: getpid).
  std::function<pid_t()> self_pid;
};

// The live host.
CgroupHost live_host();

// statfs() magic-number test.
bool is_cgroup2_mount(const std::filesystem::path& dir);

// The daemon's own group directory from a /proc/self/cgroup text: the mount
// joined with the path of the first "0::" line (leading "/" removed); nothing
// without such a line.
std::optional<std::filesystem::path> own_group_dir(std::string_view self_cgroup, const std::filesystem::path& mount);

// Finds and prepares the subtree: checks it, moves this process into its
// "supervisor" leaf and enables the controllers for the children. Nothing
// when per-tab groups cannot be used (logged at debug or warning level).
std::optional<std::filesystem::path> find_cgroup_root(const CgroupHost& host);
// The same, with the reason (one of the kWhy texts) when there is none.
lib::Result<std::filesystem::path> probe_cgroup_root(const CgroupHost& host);

// Kills and removes every "tab-" entry of the root; returns how many were
// found (removed or not) and logs the count when it is not zero.
std::size_t reap_stale_leaves(const std::filesystem::path& root);

// The start-up step: finds the root, reaps stale leaves, and stores the
// result (or the reason there is none) in the process-wide cell. A
// read-only copy, which may share the subtree (or the very group) of the
// daemon it runs beside, looks at nothing and writes nothing: its root is
// absent (kWhyReadOnly). Returns what the cell then holds.
std::optional<std::filesystem::path> setup_cgroups(const CgroupHost& host, bool read_only);

}  // namespace quorvane::cgroup
