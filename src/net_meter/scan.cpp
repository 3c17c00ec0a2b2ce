/*
 * Counts, for each tab, the connected sockets its process tree holds, by reading /proc as text.
 * net_meter_scan first gathers the inodes of connected sockets from the four kernel socket tables
 * through parse_proc_net_table. It then builds a parent-to-children map from every process's stat
 * file and walks each tab's tree breadth first from its root, collecting the socket inodes its
 * descriptors link to. A tab's count is how many of those inodes are in the connected set.
 */
#include "net_meter/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <unordered_map>

#include "lib/file_io.h"

namespace quorvane::net_meter {
namespace {

// All four are read on each scan; a table that cannot be read adds nothing.
constexpr std::string_view kSocketTables[] = {"net/tcp", "net/tcp6", "net/udp", "net/udp6"};
constexpr std::string_view kSocketLinkPrefix = "socket:[";
constexpr std::size_t kRemoteField = 2;  // 0-based: "sl", local, remote
// Tenth column of a socket table line; a line needs at least ten fields to be counted.
constexpr std::size_t kInodeField = 9;

// True only when the whole text parses as T and fits: "12x", "" and out-of-range values all give
// false.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits on runs of spaces and tabs only, so "  a\tb " gives ["a", "b"] and never an empty field.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A small file read with one open and read; empty when unreadable.
std::string_view read_small(int dir_fd, const char* name, std::array<char, 1024>& buf) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  do {
    // One read only: a text longer than 1024 bytes is cut, which still holds the early fields read
    // here. The view points into `buf`, so it is valid only until the next call with the same
    // buffer.
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string_view(buf.data(), static_cast<std::size_t>(n)) : std::string_view();
}

// The parent process id from a stat text: the second field after the last ")".
bool parent_from_stat(std::string_view stat, std::int32_t& parent) {
  // The last ")" is used because the command name in parentheses may itself hold ")" or spaces.
  // For "12 (a) b) S 7 ..." the rest is " S 7 ...": fields[0] is the state and fields[1] gives
  // parent 7.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  const auto fields = split_ws(stat.substr(close + 1));
  return fields.size() >= 2 && parse_decimal(fields[1], parent);
}

// Adds the inodes of the "socket:[N]" links in /proc/<pid>/fd to `own`.
void collect_socket_links(const std::string& proc_root, std::int32_t pid, ProcSocketSet& own) {
  const std::string dir = proc_root + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  std::array<char, 64> link{};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // "." and ".."; descriptor names are digits
    const ssize_t n = ::readlinkat(dfd, e->d_name, link.data(), link.size());
    // readlinkat adds no terminator, and a result filling the whole buffer may be cut, so it is
    // skipped.
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;
    const std::string_view target(link.data(), static_cast<std::size_t>(n));
    if (!target.starts_with(kSocketLinkPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // For "socket:[4211]" the digits between the prefix and the closing ']' give inode 4211.
    if (parse_decimal(target.substr(kSocketLinkPrefix.size(), target.size() - kSocketLinkPrefix.size() - 1), inode)) {
      own.insert(inode);
    }
  }
  ::closedir(d);
}

// Children of every process, from one listing of the /proc directory.
std::unordered_map<std::int32_t, std::vector<std::int32_t>> process_tree(const std::string& proc_root) {
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return children;
  const int dfd = ::dirfd(d);
  std::array<char, 1024> buf{};
  std::string stat_name;
  while (const dirent* e = ::readdir(d)) {
    std::int32_t pid = 0;
    // Only numeric entries are processes; names such as "self" are skipped. A process gone since,
    // or with an unreadable stat, is left out of the tree.
    if (!parse_decimal(std::string_view(e->d_name), pid)) continue;
    stat_name.assign(e->d_name).append("/stat");
    std::int32_t parent = 0;
    if (parent_from_stat(read_small(dfd, stat_name.c_str(), buf), parent)) children[parent].push_back(pid);
  }
  ::closedir(d);
  return children;
}

}  // namespace

void parse_proc_net_table(std::string_view text, ProcSocketSet& set) {
  bool header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first line is the column header and is skipped whatever it holds.
    if (std::exchange(header, false)) continue;
    const auto fields = split_ws(line);
    if (fields.size() <= kInodeField) continue;
    const std::string_view remote = fields[kRemoteField];
    const std::size_t colon = remote.rfind(':');
    // The remote field is address:port in hex; "0A000001:0000" has port 0000 and is left out, as
    // is a field with no colon.
    if (colon == std::string_view::npos || remote.substr(colon + 1) == "0000") continue;
    std::uint64_t inode = 0;
    if (parse_decimal(fields[kInodeField], inode)) set.insert(inode);
  }
}

std::map<std::string, std::uint64_t> net_meter_scan(const MeterTabs& tabs, const std::string& proc_root) {
  std::map<std::string, std::uint64_t> counts;
  if (tabs.empty()) return counts;
  ProcSocketSet connected;
  for (const std::string_view table : kSocketTables) {
    if (auto text = lib::read_whole_file(proc_root + "/" + std::string(table))) parse_proc_net_table(*text, connected);
  }
  // Nothing connected: every tab counts 0, without walking the processes.
  if (connected.empty()) {
    for (const auto& [id, root] : tabs) counts[id] = 0;
    return counts;
  }
  const auto children = process_tree(proc_root);
  for (const auto& [id, root] : tabs) {
    // A tab without a child has no tree (0 would be the kernel's own).
    if (root <= 0) {
      counts[id] = 0;
      continue;
    }
    std::vector<std::int32_t> procs{root};
    // `seen` keeps a process reached twice from being walked twice; a root with no entry in the
    // map is walked alone.
    std::unordered_set<std::int32_t> seen{root};
    for (std::size_t i = 0; i < procs.size(); ++i) {  // breadth first; grows while walking
      const auto it = children.find(procs[i]);
      if (it == children.end()) continue;
      for (const std::int32_t child : it->second) {
        if (seen.insert(child).second) procs.push_back(child);
      }
    }
    // A set, so a socket held by several processes of the tree counts once; each inode then adds 0
    // or 1.
    ProcSocketSet own;
    for (const std::int32_t pid : procs) collect_socket_links(proc_root, pid, own);
    std::uint64_t count = 0;
    for (const std::uint64_t inode : own) count += connected.count(inode);
    counts[id] = count;
  }
  return counts;
}

}  // namespace quorvane::net_meter
