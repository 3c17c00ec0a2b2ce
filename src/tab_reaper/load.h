// The daemon's side of the tab reaper: the small program every tab's
// program runs below (program_main.cpp, built on its own and carried inside
// the daemon's executable, image.h), made runnable once at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::tab_reaper {

inline constexpr std::string_view kLogTarget = "quorvane::tab_reaper";
inline constexpr std::string_view kNotRunnableFormat =
    "processes: the tab reaper program cannot be run ({}); a tab's programs are found by the tab id they inherit, "
    "and one that overwrites it (a process title) after leaving its shell is not ended with its tab";

// The program loaded into a sealed in-memory file and tried once; where the
// system runs no program from memory, written to its private file
// (private_program_path, not in read-only mode) and tried from there. The
// path to run it by (lib::spawn_below_reaper); none when it cannot be run
// here (logged once as a warning).
std::optional<std::string> load_program();

// The private file the program is run from where memory will not do:
// <state dir>/quorvane/tab-reaper/quorvane-tab-reaper, in a folder only this
// user may enter.
std::filesystem::path private_program_path();

}  // namespace quorvane::tab_reaper
