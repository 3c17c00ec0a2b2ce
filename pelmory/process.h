// What /proc tells about one process and about a process tree. Every call
// reads the files anew; a process that is gone or unreadable gives no result
// or contributes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmory/cpu.h"

namespace pelmory {

struct ProcessInfo {
  std::uint32_t parent_pid = 0;
  std::string name;  // the command name, parentheses and blanks kept
  // User plus system time of the process itself, in clock ticks.
  std::uint64_t cpu_ticks = 0;
  std::vector<std::string> cmdline;  // the words, empty ones dropped
  std::optional<std::string> cwd;
  // read_bytes + write_bytes of the io file, saturating; absent when the
  // file cannot be read.
  std::optional<std::uint64_t> io_bytes;
};

// The process `pid` (decimal text) from <proc>/<pid>/stat, cmdline, cwd and
// io. Nothing when its stat file cannot be read as text or does not hold a
// "(name)" followed by at least 13 fields with a numeric parent, user time
// and system time.
std::optional<ProcessInfo> read_process(std::string_view pid,
                                        const std::filesystem::path& proc_root = std::filesystem::path(kProcRoot));

// The children recorded on the main thread, <proc>/<pid>/task/<pid>/children,
// in file order; every word that parses as an id. Unreadable: none.
std::vector<std::uint32_t> child_pids(std::uint32_t pid,
                                      const std::filesystem::path& proc_root = std::filesystem::path(kProcRoot));

// The largest number of processes one tree walk examines: the kernel's
// largest pid range, so no real tree is cut short.
inline constexpr std::size_t kMaxTreeSteps = 4u * 1024u * 1024u;

// The CPU ticks of `root` and all its descendants (depth first over the
// children files; the sum wraps). A root that is gone contributes 0 but its
// listed children are still walked. Each id is visited once: an id reused
// while the walk runs cannot make it loop.
std::uint64_t tree_cpu_ticks(std::uint32_t root,
                             const std::filesystem::path& proc_root = std::filesystem::path(kProcRoot));

}  // namespace pelmory
