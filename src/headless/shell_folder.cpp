/*
 * Finds a tab's shell by walking from the started process down through forking wrappers that have
 * exactly one child, reading each process's comm from /proc. shell_folder_of then reads that
 * shell's cwd link. tab_folder_now accepts or rejects the path through the caller's check or the
 * removed mark. shell_folder_link returns the link's own path instead.
 */
#include "headless/shell_folder.h"

#include <algorithm>
#include <string>

#include "headless/process_tree.h"
#include "lib/paths.h"

namespace quorvane::headless {
namespace {

// Wrappers inside wrappers beyond this are not followed.
constexpr int kMaxWrapperDepth = 4;

template <std::size_t N>
bool named_among(const std::array<std::string_view, N>& names, const std::string& comm) {
  return std::find(names.begin(), names.end(), comm) != names.end();
}

}  // namespace

std::optional<pid_t> shell_process_of(const agent_probe::ProcFs& proc, pid_t program) {
  if (program <= 0) return std::nullopt;
  pid_t at = program;
  for (int followed = 0;; ++followed) {
    // comm ends in a newline, which is trimmed before names are compared. An unreadable comm ends
    // the walk with that process as the shell.
    std::optional<std::string> comm = proc.read(static_cast<std::uint32_t>(at), "comm");
    if (!comm) return at;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (named_among(kLoadingWrapperNames, *comm)) return std::nullopt;
    if (!named_among(kForkingWrapperNames, *comm)) return at;
    // This check runs before children are looked at. With a depth of 4, a fifth forking wrapper in
    // a chain gives none instead of being followed.
    if (followed == kMaxWrapperDepth) return std::nullopt;
    const std::vector<pid_t> children = children_of(proc, at);
    if (children.size() != 1) return std::nullopt;
    at = children.front();
  }
}

std::optional<std::filesystem::path> shell_folder_of(const agent_probe::ProcFs& proc, pid_t program) {
  const std::optional<pid_t> shell = shell_process_of(proc, program);
  if (!shell) return std::nullopt;
  return proc.cwd(static_cast<std::uint32_t>(*shell));
}

std::optional<std::filesystem::path> tab_folder_now(const agent_probe::ProcFs& proc, pid_t program,
                                                    const FolderLeadsThere& leads_there) {
  std::optional<std::filesystem::path> folder = shell_folder_of(proc, program);
  if (!folder) return std::nullopt;
  const bool there = leads_there ? leads_there(*folder) : !lib::bears_removed_mark(*folder);
  if (!there) return std::nullopt;
  return folder;
}

std::optional<std::string> shell_folder_link(const agent_probe::ProcFs& proc, pid_t program) {
  const std::optional<pid_t> shell = shell_process_of(proc, program);
  if (!shell) return std::nullopt;
  // The path is built from the proc root and the shell's pid, for example <root>/1234/cwd. The
  // link itself is never read here.
  return (proc.root() / std::to_string(*shell) / "cwd").string();
}

}  // namespace quorvane::headless
