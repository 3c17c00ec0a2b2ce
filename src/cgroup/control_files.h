// Writing and reading the kernel's control files of a cgroup2 tree. A
// control file is only ever opened as it is: never created, so a directory
// that is not a live control group gains no stray files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cgroup {

inline constexpr std::string_view kProcsFile = "cgroup.procs";
inline constexpr std::string_view kSubtreeControlFile = "cgroup.subtree_control";
inline constexpr std::string_view kKillFile = "cgroup.kill";
inline constexpr std::string_view kEventsFile = "cgroup.events";
inline constexpr std::string_view kMemoryMaxFile = "memory.max";
inline constexpr std::string_view kCpuMaxFile = "cpu.max";
inline constexpr std::string_view kPidsMaxFile = "pids.max";

// Writes `text` into an existing file (no creation, truncated, close-on-exec,
// EINTR retried). False when it cannot be opened or the write fails.
bool write_control_file(const std::filesystem::path& path, std::string_view text);

// The process ids of a cgroup.procs text: each line (ended by LF or CR LF)
// trimmed of white space and kept when it reads as an unsigned 32-bit
// decimal number (optional leading "+"); other lines are skipped. File order.
std::vector<std::uint32_t> parse_procs(std::string_view text);

// The "populated" entry of a cgroup.events text: true for "populated 1",
// false for "populated 0", none without that line.
std::optional<bool> parse_populated(std::string_view events_text);

// Kills every member of a leaf and waits until the kernel reports it empty
// (cgroup.events; at most `wait`, not at all when that file is missing). A
// kernel without cgroup.kill gets SIGKILL for each listed member instead,
// again on every round of the wait. True when the leaf is empty.
bool kill_leaf_members(const std::filesystem::path& leaf, std::chrono::milliseconds wait);

// kill_leaf_members(), then removes the directory. True when the leaf is gone; false
// with errno set by the removal otherwise (EBUSY: members still dying).
bool kill_and_remove_leaf(const std::filesystem::path& leaf, std::chrono::milliseconds wait);

}  // namespace quorvane::cgroup
