// The mounts of a process's mount namespace as the system lists them
// (/proc/<pid>/mountinfo), read only for what can change where a path
// leads: which mount sits at which mount point. Reading the list never
// touches a mounted file system, so a mount that does not answer holds
// nothing here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lib {

// The daemon's own mount table; the system reports a priority event on it
// (poll's POLLPRI) whenever a mount or unmount happens in its namespace.
inline constexpr char kOwnMountTable[] = "/proc/self/mountinfo";

struct MountEntry {
  std::uint64_t id = 0;  // the mount's id, unique while it is mounted
  std::string point;     // its mount point, as the system names it
  auto operator<=>(const MountEntry&) const = default;
};

// The entries of a mount table's text, sorted; a line that is not a mount
// entry is skipped. The mount point's escapes (\040 for a blank, \011,
// \012, \134) are decoded.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The mount points where `before` and `after` differ: a mount added, taken
// away, or moved (both of its points). Sorted, each once.
std::vector<std::string> changed_mount_points(const std::vector<MountEntry>& before,
                                              const std::vector<MountEntry>& after);

// The mount point of `table` that `path` lies deepest below; "/" when none
// is listed.
std::string mount_point_of(const std::vector<MountEntry>& table, std::string_view path);

}  // namespace quorvane::lib
