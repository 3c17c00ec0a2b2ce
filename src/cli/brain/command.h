// The watchdog's command loop over its seams, so tests can run it with a
// fake clock and daemon.
#pragma once

#include <filesystem>

#include "cli/brain/services.h"
#include "cli/brain_args.h"

namespace quorvane::cli::brain {

// Prints the title and start line, then ticks: once with `once` (exit 0),
// else forever with `interval` seconds between ticks. A crashing tick is
// recorded in `crash_log` and the loop goes on.
int run_brain(const BrainCli& args, BrainServices& services, const std::filesystem::path& crash_log);

// Appends one line to the crash log (created 0666 before the umask; the
// directory is not made); failures are ignored.
void append_crash_line(const std::filesystem::path& crash_log, std::string_view message);

}  // namespace quorvane::cli::brain
