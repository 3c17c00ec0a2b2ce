// The daemon's side of the folder worker program (image.h): made runnable
// once at start-up, and started from the path found here
// (start_worker_process, worker_link.h) whenever no worker runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::box_worker {

inline constexpr std::string_view kLoadLogTarget = "quorvane::box_worker";
inline constexpr std::string_view kNotRunnableFormat =
    "files: the folder worker program cannot be run ({}); every tab's folder counts as not answering";

// The program loaded into a sealed in-memory file and tried once; where the
// system runs no program from memory, written to its private file
// (private_program_path, not in read-only mode) and tried from there. The
// path to start it by; none when it cannot be run here (logged once as a
// warning).
std::optional<std::string> load_program();

// The private file the program is run from where memory will not do:
// <state dir>/quorvane/box-worker/quorvane-box-worker, in a folder only
// this user may enter.
std::filesystem::path private_program_path();

}  // namespace quorvane::box_worker
