// Writing and reading the kernel's control files of a cgroup2 tree. A
// control file is only ever opened as it is: never created, so a directory
// that is not a live control group gains no stray files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cgroup {

inline constexpr std::string_view kProcsFile = "cgroup.procs";
inline constexpr std::string_view kSubtreeControlFile = "cgroup.subtree_control";
inline constexpr std::string_view kKillFile = "cgroup.kill";
inline constexpr std::string_view kMemoryMaxFile = "memory.max";
inline constexpr std::string_view kCpuMaxFile = "cpu.max";
inline constexpr std::string_view kPidsMaxFile = "pids.max";

// Writes `text` into an existing file (no creation, truncated, close-on-exec,
// EINTR retried). False when it cannot be opened or the write fails.
bool write_control_file(const std::filesystem::path& path, std::string_view text);

// The process ids of a cgroup.procs text: one decimal id per line; other
// lines are skipped.
std::vector<pid_t> parse_procs(std::string_view text);

}  // namespace quorvane::cgroup
