// Counts the connected sockets each tab's process tree holds, from one walk
// of /proc: the kernel's socket tables, every process's parent, and the
// descriptor links of the tabs' processes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvane::net_meter {

inline constexpr std::string_view kProcRoot = "/proc";

// Socket inode numbers of connected sockets.
using ProcSocketSet = std::unordered_set<std::uint64_t>;

// Adds the inodes of the connected sockets of one /proc/net/{tcp,tcp6,udp,
// udp6} text (header line skipped; a remote port "0000" is a listening or
// unconnected socket and is left out; malformed lines are skipped).
void parse_proc_net_table(std::string_view text, ProcSocketSet& set);

// (tab id, root process id) of every tab to count.
using MeterTabs = std::vector<std::pair<std::string, std::int32_t>>;

// The number of connected sockets held by each tab's process tree (root and
// all descendants; a socket shared by several processes counts once). Every
// tab gets an entry; an empty request reads nothing. Unreadable entries only
// lower the counts. `proc_root` is "/proc" except in tests.
std::map<std::string, std::uint64_t> net_meter_scan(const MeterTabs& tabs,
                                                    const std::string& proc_root = std::string(kProcRoot));

}  // namespace quorvane::net_meter
