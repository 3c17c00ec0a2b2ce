// What tells one daemon's leftovers from another's: the identity of its
// state folder (<state dir>/quorvane), whose lock only one daemon holds at a
// time. Two daemons of one user (a copy of the executable, a copy of
// tabs.json and so the same tab ids) have two folders; a restart keeps the
// folder, so what an earlier run of the same daemon left carries the same
// identity. The daemon reads it once at start-up and hands it to what
// names it (its reapers' command lines, command_line.h, and its firewall
// tables) and to what tells its own leftovers from another's.
#pragma once

#include <string>

namespace quorvane::tab_reaper {

// The folder's device and inode as "d<hex>i<hex>" (letters and digits only,
// fit for names and argument words); empty when the folder cannot be read.
std::string daemon_identity();

}  // namespace quorvane::tab_reaper
