// The tab reaper's command line, built and read only here:
//
//   quorvane-tab-reaper <program pid> [<daemon identity>]
//
// The program's process id is put in by its spawner (lib::spawn_below_reaper),
// which alone knows it; the reaper reads it (program_main.cpp). The daemon's
// identity (identity.h) is read only by daemons, from /proc/<pid>/cmdline: it
// tells whose tab the reaper serves, so that a daemon takes only its own
// leftovers.
#pragma once

#include <string>
#include <string_view>

#include "lib/process.h"

namespace quorvane::tab_reaper {

// How the reaper program at `program` is run for the daemon `identity`
// (none named when it is empty).
lib::ReaperCommand reaper_command(std::string program, std::string_view identity);

// The daemon identity a reaper's command line names (the NUL-separated words
// of /proc/<pid>/cmdline); empty when it names none.
std::string identity_in_command_line(std::string_view cmdline);

}  // namespace quorvane::tab_reaper
