/*
 * Reads the process tree and the tab mark afresh from the process file system on every call, with
 * nothing cached, so two calls can disagree as processes come and go. pid_entries and children_of
 * list numbers, and subtree_of walks them depth-first through children_of. parent_of and
 * start_time_of parse the stat file. tab_mark_of and tab_mark_after_load pull one entry out of the
 * environ block through env_entry; the second waits out a program load first, using
 * loading_program and its helper.
 */
#include "headless/process_tree.h"

#include <dirent.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "headless/tab_env.h"
#include "lib/process_stat.h"

namespace quorvane::headless {

std::optional<pid_t> real_pid(std::uint32_t n) {
  if (n == 0 || n > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(n);
}

std::vector<pid_t> pid_entries(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    // Only names starting with a digit from 1 to 9 go on, so ".", "..", other names and zero-led
    // names such as "0" or "012" are never taken as processes.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto n = agent_probe::parse_u32(e->d_name);
    if (!n) continue;
    // Numbers too large for pid_t, such as 4294967295, are dropped here by real_pid.
    if (const auto pid = real_pid(*n)) out.push_back(*pid);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> children_of(const agent_probe::ProcFs& proc, pid_t pid) {
  std::vector<pid_t> out;
  if (pid <= 0) return out;
  const std::string id = std::to_string(pid);
  std::vector<pid_t> tasks = pid_entries(proc.root() / id / "task");
  // An unlistable or empty task folder still gives one try: the main thread's own list,
  // task/<pid>/children.
  if (tasks.empty()) tasks.push_back(pid);
  std::sort(tasks.begin(), tasks.end());  // the main thread's list first
  std::set<pid_t> seen;
  for (const pid_t tid : tasks) {
    const auto text = proc.read(static_cast<std::uint32_t>(pid), "task/" + std::to_string(tid) + "/children");
    if (!text) continue;
    for (const std::uint32_t child : agent_probe::parse_children(*text)) {
      const auto real = real_pid(child);
      // `seen` keeps a child listed under two threads once, at its first place in thread order.
      if (real && seen.insert(*real).second) out.push_back(*real);
    }
  }
  return out;
}

std::vector<pid_t> subtree_of(const agent_probe::ProcFs& proc, pid_t root, pid_t self) {
  std::vector<pid_t> out;
  std::vector<pid_t> stack{root};
  std::set<pid_t> walked;
  while (!stack.empty()) {
    const pid_t p = stack.back();
    stack.pop_back();
    // `walked` stops a loop or a repeated number from being walked twice; `self` is skipped before
    // it is pushed, so nothing below it is reached through it.
    if (p == self || !walked.insert(p).second) continue;
    out.push_back(p);
    for (const pid_t c : children_of(proc, p)) stack.push_back(c);
  }
  return out;
}

std::optional<pid_t> parent_of(const agent_probe::ProcFs& proc, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = proc.read(static_cast<std::uint32_t>(pid), "stat");
  if (!stat) return std::nullopt;
  // For example "12 (a) b) S 1 …": after the last ')' the fields are "S" and "1", so the parent is
  // 1.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: the state, then the parent.
  const auto fields = agent_probe::split_ascii_ws(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  const auto parent = agent_probe::parse_u32(fields[1]);
  if (!parent) return std::nullopt;
  // Returned directly, since real_pid would turn 0 into none and so hide "no parent" among
  // unreadable files.
  if (*parent == 0) return pid_t{0};  // the kernel's own threads and the first process
  return real_pid(*parent);
}

std::optional<std::string_view> env_entry(std::string_view block, std::string_view name) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\0', pos);
    // A last entry with no trailing NUL still ends at the block's end, and pos then passes size
    // and ends the loop.
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(pos, end - pos);
    // The entry must be longer than the name, so a bare "B" is not matched while "B=" gives an
    // empty value. For example, "A=1\0B=x" with name "B" gives "x".
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> tab_mark_of(const agent_probe::ProcFs& proc, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto block = proc.read(static_cast<std::uint32_t>(pid), "environ");
  if (!block) return std::nullopt;
  const auto value = env_entry(*block, kEnvTabId);
  if (!value) return std::nullopt;
  return std::string(*value);
}

namespace {

// The rest of loading_program, for an environment that read empty.
bool loading_with_empty_environ(const agent_probe::ProcFs& proc, pid_t pid) {
  const auto cmdline = proc.read(static_cast<std::uint32_t>(pid), "cmdline");
  // The command line must be readable and empty. Then the exe link must resolve; where it cannot,
  // the process is taken as not loading.
  if (!cmdline || !cmdline->empty()) return false;
  std::error_code ec;
  (void)std::filesystem::read_symlink(proc.root() / std::to_string(pid) / "exe", ec);
  return !ec;
}

}  // namespace

std::optional<std::uint64_t> start_time_of(const agent_probe::ProcFs& proc, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = proc.read(static_cast<std::uint32_t>(pid), "stat");
  if (!stat) return std::nullopt;
  return lib::parse_start_time(*stat);
}

bool loading_program(const agent_probe::ProcFs& proc, pid_t pid) {
  if (pid <= 0) return false;
  const auto environ_block = proc.read(static_cast<std::uint32_t>(pid), "environ");
  // An unreadable environ gives false, and so does a non-empty one; only an empty one is checked
  // further.
  return environ_block && environ_block->empty() && loading_with_empty_environ(proc, pid);
}

std::optional<std::string> tab_mark_after_load(const agent_probe::ProcFs& proc, pid_t pid,
                                               std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  auto block = proc.read(static_cast<std::uint32_t>(pid), "environ");
  // The do/while always sleeps at least once, then polls every millisecond until the load ends or
  // `limit` passes. If the load is still going at the deadline, the reread block is still empty
  // and the result is none.
  if (block && block->empty() && loading_with_empty_environ(proc, pid)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (loading_program(proc, pid) && std::chrono::steady_clock::now() < deadline);
    block = proc.read(static_cast<std::uint32_t>(pid), "environ");
  }
  if (!block) return std::nullopt;
  const auto value = env_entry(*block, kEnvTabId);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace quorvane::headless
