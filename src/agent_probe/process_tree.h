// Questions about a tab's process tree, answered by reading the process
// file system: which process is the coding agent, how much the tree uses,
// and whether anything below the agent is running right now. Plain functions
// without state; every unreadable or malformed file narrows what is seen.
//
// Every walk is depth-first over <pid>/task/<pid>/children with a stack that
// starts with the root: the root comes first, and of siblings the one listed
// last is examined first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_probe/proc_fs.h"

namespace quorvane::agent_probe {

// The command names (the "comm" file without its line feed) of the coding
// agents.
inline constexpr std::array<std::string_view, 2> kAgentProgramNames = {"claude", "vexlet-agent"};

// Sums over every process of a tree that could be read.
struct ProcTreeSample {
  std::uint64_t cpu_ticks = 0;  // user + system time, clock ticks
  std::uint64_t rss_kb = 0;     // VmRSS, KiB
  std::uint64_t threads = 0;
  std::uint64_t voluntary_switches = 0;
  std::uint64_t nonvoluntary_switches = 0;
  std::uint32_t processes = 0;
  friend bool operator==(const ProcTreeSample&, const ProcTreeSample&) = default;
};

// True when a comm file's text names an agent (one trailing line feed removed,
// exact and case-sensitive).
bool is_agent_name(std::string_view comm);

// The owner uid of the process's directory; `pid_text` is a decimal id or "self".
std::optional<std::uint32_t> proc_owner_uid(std::string_view pid_text, const ProcFs& proc = live_proc());

// The first agent process of the tree below and including `root` that belongs
// to the daemon's own user; nothing when there is none or the daemon's uid
// cannot be read.
std::optional<std::uint32_t> find_agent_process(std::uint32_t root, const ProcFs& proc = live_proc());

// Usage summed over the tree; a process whose stat file cannot be read or
// parsed is left out together with its subtree. Nothing when no process of
// the tree could be read.
std::optional<ProcTreeSample> sample_proc_tree(std::uint32_t root, const ProcFs& proc = live_proc());

// The size of the system's memory page in KiB.
std::uint64_t system_page_kib();

// Resident memory summed over the tree, in KiB: each process's resident
// pages (the second field of its statm file) times `page_kib`, which is the
// figure its status file gives as VmRSS, read from two small files a process
// (statm and the children list) instead of stat and status. A process whose
// statm cannot be read or parsed is left out together with its subtree.
// Nothing when no process of the tree could be read. Saturates.
std::optional<std::uint64_t> tree_resident_kib(std::uint32_t root, const ProcFs& proc = live_proc(),
                                               std::uint64_t page_kib = system_page_kib());

// The state letter of a stat line: the character two bytes after the last ")".
std::optional<char> stat_state_letter(std::string_view stat);

// True when some descendant of `agent` (the agent itself excluded) is running
// ("R") or in uninterruptible sleep ("D"). Unreadable files count as a process
// that is not busy and has no children.
bool has_busy_descendant(std::uint32_t agent, const ProcFs& proc = live_proc());

}  // namespace quorvane::agent_probe
