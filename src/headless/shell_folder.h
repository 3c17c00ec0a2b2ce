// Where a tab's shell is: the process its program line runs the shell in,
// and the folder the process file system shows for it. A tab's program may
// be a wrapper that runs the shell in a child of its own and stays (a cut
// tab runs under bwrap), or one that loads the shell in its own place (the
// stage, setpriv): the tab's folder is its shell's, whatever wraps it, and
// never a wrapper's, whose folder while it sets up the shell is none the
// tab chose (a wrapper setting up a namespace stands in "/" for a while).
// Only /proc is read (the links' text, never what they lead to), so nothing
// here waits on a folder's mount.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_probe/proc_fs.h"
#include "lib/reaper_reports.h"

namespace quorvane::headless {

// Command names of the wrappers that run what they wrap in a child of
// their own and stay beside it.
inline constexpr std::array<std::string_view, 1> kForkingWrapperNames = {"bwrap"};
// Command names of what loads the tab's program (or the shell) in its own
// place: until it has, the process is not the shell.
inline constexpr std::array<std::string_view, 2> kLoadingWrapperNames = {lib::kStageName, "setpriv"};

// The tab's shell: `program` (the process the tab started), or, while that
// is a forking wrapper with exactly one child, that child, followed down
// through further wrappers (a few levels at most). None while there is no
// shell to read: the process reached is still a wrapper (one that has not
// started its child yet, or whose child has not loaded the shell yet), a
// forking wrapper has more than one child, or the wrappers go deeper than
// followed. A process whose name cannot be read counts as the shell (its
// folder then cannot be read either).
std::optional<pid_t> shell_process_of(const agent_probe::ProcFs& proc, pid_t program);

// The shell's folder as /proc shows it: the target of its cwd link, which
// for a removed folder bears lib::kRemovedFolderMark. None when there is no
// shell (shell_process_of) or its link cannot be read. The shell's name is
// read before its folder, so a folder read is never one its wrapper stood
// in: the folder a wrapper hands its shell is set before the shell loads.
std::optional<std::filesystem::path> shell_folder_of(const agent_probe::ProcFs& proc, pid_t program);

// Asked of the shell's folder as read: whether that path leads to the
// folder the shell is in (folder_check.h). Empty: no look can tell, and a
// path is taken as read unless it bears the removed mark.
using FolderLeadsThere = std::function<bool(const std::filesystem::path& read)>;

// The folder a tab stands in now, as everything that follows a tab's folder
// takes it (the list and the saved list, a creation that inherits it, a
// rebuild): its shell's (shell_folder_of), when `leads_there` says its path
// leads there. None while it has no shell, when the folder cannot be read,
// and when its path does not lead there (or is not known to yet). None: the
// tab keeps its last known folder.
std::optional<std::filesystem::path> tab_folder_now(const agent_probe::ProcFs& proc, pid_t program,
                                                    const FolderLeadsThere& leads_there = {});

// The path through which the shell's folder itself is reached (its cwd
// link), for a look that enters it in a process of its own; none without a
// shell.
std::optional<std::string> shell_folder_link(const agent_probe::ProcFs& proc, pid_t program);

}  // namespace quorvane::headless
