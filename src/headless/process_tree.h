// Reading the process tree and the tab mark through the process file system
// (a fixture tree in tests): a process's children across all its threads,
// and the tab id a process inherited in its environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless {

// `n` as a real process id: none for 0 or a number beyond pid_t, which as a
// signal's target would reach a whole process group (or every process).
std::optional<pid_t> real_pid(std::uint32_t n);

// The process ids among the entries of `dir` (a process directory or a
// process's task folder); the folder is only listed, nothing inside is read.
std::vector<pid_t> pid_entries(const std::filesystem::path& dir);

// Every child of `pid`: the union of <root>/<pid>/task/<tid>/children over
// its threads, each id once. A child is listed under the thread that forked
// it (or that adopted it), so reading the main thread's list alone misses
// children of multi-threaded programs.
std::vector<pid_t> children_of(const agent_probe::ProcFs& proc, pid_t pid);

// `root` and everything below it (through children_of), each once, parents
// before their children; `self` and what lies below it are left out.
std::vector<pid_t> subtree_of(const agent_probe::ProcFs& proc, pid_t root, pid_t self);

// The parent process id in <root>/<pid>/stat (read after the last ")", so
// no command name can shift it); none when unreadable or malformed.
std::optional<pid_t> parent_of(const agent_probe::ProcFs& proc, pid_t pid);

// The start time of the process (field 22 of <root>/<pid>/stat, in clock
// ticks since boot); none when unreadable or malformed. With the number it
// names one process for good.
std::optional<std::uint64_t> start_time_of(const agent_probe::ProcFs& proc, pid_t pid);

// The value of the first `name` entry of a NUL-separated environment block;
// none when the block has no such entry.
std::optional<std::string_view> env_entry(std::string_view environ_block, std::string_view name);

// The tab id <root>/<pid>/environ carries (the first _TAB_ID entry, as every
// tab program inherits it); none when the entry is missing or the file
// cannot be read.
std::optional<std::string> tab_mark_of(const agent_probe::ProcFs& proc, pid_t pid);

// Whether the process is loading a new program: while the kernel builds the
// new image, its environment and command line both read empty though the
// process has an executable (a kernel thread and a zombie have none). Its
// mark cannot be read until the load is done.
bool loading_program(const agent_probe::ProcFs& proc, pid_t pid);

// tab_mark_of, read again once a load in progress is done (waiting at most
// `limit`): a search that meets a program between two images still finds
// its mark.
std::optional<std::string> tab_mark_after_load(const agent_probe::ProcFs& proc, pid_t pid,
                                               std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quorvane::headless
