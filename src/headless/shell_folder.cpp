#include "headless/shell_folder.h"

#include <algorithm>
#include <string>

#include "headless/process_tree.h"
#include "lib/paths.h"

namespace quorvane::headless {
namespace {

// Wrappers inside wrappers beyond this are not followed.
constexpr int kMaxWrapperDepth = 4;

bool is_forking_wrapper(const agent_probe::ProcFs& proc, pid_t pid) {
  std::optional<std::string> comm = proc.read(static_cast<std::uint32_t>(pid), "comm");
  if (!comm) return false;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return std::find(kForkingWrapperNames.begin(), kForkingWrapperNames.end(), *comm) != kForkingWrapperNames.end();
}

}  // namespace

pid_t shell_process_of(const agent_probe::ProcFs& proc, pid_t program) {
  pid_t at = program;
  for (int depth = 0; at > 0 && depth < kMaxWrapperDepth && is_forking_wrapper(proc, at); ++depth) {
    const std::vector<pid_t> children = children_of(proc, at);
    if (children.size() != 1) break;
    at = children.front();
  }
  return at;
}

std::optional<std::filesystem::path> shell_folder_of(const agent_probe::ProcFs& proc, pid_t program) {
  if (program <= 0) return std::nullopt;
  return proc.cwd(static_cast<std::uint32_t>(shell_process_of(proc, program)));
}

std::optional<std::filesystem::path> unmarked_shell_folder(pid_t program) {
  auto folder = shell_folder_of(agent_probe::live_proc(), program);
  if (folder && lib::bears_removed_mark(*folder)) return std::nullopt;
  return folder;
}

std::string shell_folder_link(const agent_probe::ProcFs& proc, pid_t program) {
  return (proc.root() / std::to_string(shell_process_of(proc, program)) / "cwd").string();
}

}  // namespace quorvane::headless
