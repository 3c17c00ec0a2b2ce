// The machine's CPU count and total CPU time from /proc/stat. Times are in
// clock ticks as the kernel reports them (the same tick as the per-process
// times of process.h, so their ratio needs no conversion).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pelmory {

// /proc on a live system; tests pass a fixture tree.
inline constexpr std::string_view kProcRoot = "/proc";

// The per-CPU lines of <proc>/stat: lines that begin with "cpu" and either
// are exactly "cpu" or have a fourth byte that is not a blank (so the
// aggregate "cpu " line is skipped). At least 1.
std::uint64_t count_cpus(const std::filesystem::path& proc_root = std::filesystem::path(kProcRoot));

// The sum of every number on the first (aggregate) line of <proc>/stat after
// its first word, idle time included; words that do not parse are skipped,
// the sum wraps. 0 when the file cannot be read.
std::uint64_t total_cpu_ticks(const std::filesystem::path& proc_root = std::filesystem::path(kProcRoot));

}  // namespace pelmory
