#include "headless/process_tree.h"

#include <dirent.h>

#include <algorithm>
#include <limits>
#include <set>

#include "headless/tab_env.h"

namespace quorvane::headless {
namespace {

std::optional<pid_t> as_pid(std::string_view text) {
  const auto n = agent_probe::parse_u32(text);
  if (!n || *n == 0 || *n > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(*n);
}

// The numeric entries of a directory.
std::vector<pid_t> numeric_entries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (auto pid = as_pid(e->d_name)) out.push_back(*pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<pid_t> children_of(const agent_probe::ProcFs& proc, pid_t pid) {
  std::vector<pid_t> out;
  if (pid <= 0) return out;
  const std::string id = std::to_string(pid);
  std::vector<pid_t> tasks = numeric_entries((proc.root() / id / "task").string());
  if (tasks.empty()) tasks.push_back(pid);
  std::sort(tasks.begin(), tasks.end());  // the main thread's list first
  std::set<pid_t> seen;
  for (const pid_t tid : tasks) {
    const auto text = proc.read(static_cast<std::uint32_t>(pid), "task/" + std::to_string(tid) + "/children");
    if (!text) continue;
    for (const std::uint32_t child : agent_probe::parse_children(*text)) {
      if (child == 0 || child > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) continue;
      if (seen.insert(static_cast<pid_t>(child)).second) out.push_back(static_cast<pid_t>(child));
    }
  }
  return out;
}

std::optional<std::string_view> env_entry(std::string_view block, std::string_view name) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(pos, end - pos);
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

}  // namespace quorvane::headless
