// Reading the process tree and the tab mark through the process file system
// (a fixture tree in tests): a process's children across all its threads,
// and the tab id a process inherited in its environment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless {

// Every child of `pid`: the union of <root>/<pid>/task/<tid>/children over
// its threads, each id once. A child is listed under the thread that forked
// it (or that adopted it), so reading the main thread's list alone misses
// children of multi-threaded programs.
std::vector<pid_t> children_of(const agent_probe::ProcFs& proc, pid_t pid);

// The value of the first `name` entry of a NUL-separated environment block;
// none when the block has no such entry.
std::optional<std::string_view> env_entry(std::string_view environ_block, std::string_view name);

// The tab id <root>/<pid>/environ carries (the first _TAB_ID entry, as every
// tab program inherits it); none when the entry is missing or the file
// cannot be read.
std::optional<std::string> tab_mark_of(const agent_probe::ProcFs& proc, pid_t pid);

}  // namespace quorvane::headless
