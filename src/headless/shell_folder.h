// Where a tab's shell is: the process its program line runs the shell in,
// and the folder the process file system shows for it. A tab's program may
// be a wrapper that runs the shell in a child of its own and stays (a cut
// tab runs under bwrap): the tab's folder is its shell's, whatever wraps it.
// Only /proc is read (the links' text, never what they lead to), so nothing
// here waits on a folder's mount.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless {

// Command names of the wrappers that run what they wrap in a child of
// their own and stay beside it.
inline constexpr std::array<std::string_view, 1> kForkingWrapperNames = {"bwrap"};

// The tab's shell: `program` (the process the tab started), or, while that
// is a forking wrapper with exactly one child, that child, followed down
// through further wrappers (a few levels at most).
pid_t shell_process_of(const agent_probe::ProcFs& proc, pid_t program);

// The shell's folder as /proc shows it: the target of its cwd link, which
// for a removed folder bears lib::kRemovedFolderMark. None when unreadable.
std::optional<std::filesystem::path> shell_folder_of(const agent_probe::ProcFs& proc, pid_t program);

// The shell's folder when it is surely the folder's name: none when it
// cannot be read or bears the removed mark (the folder may be gone: the
// tab's recorded folder, which the persistence step keeps to folders that
// are there, stands for it).
std::optional<std::filesystem::path> unmarked_shell_folder(pid_t program);

// The path through which the shell's folder itself is reached (its cwd
// link), for a look that enters it in a process of its own.
std::string shell_folder_link(const agent_probe::ProcFs& proc, pid_t program);

}  // namespace quorvane::headless
