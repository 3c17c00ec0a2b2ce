// What tells one daemon's leftovers from another's: the identity of its
// state folder (<state dir>/quorvane), whose lock only one daemon holds at a
// time. Two daemons of one user (a copy of the executable, a copy of
// tabs.json and so the same tab ids) have two folders; a restart keeps the
// folder, so what an earlier run of the same daemon left carries the same
// identity.
#pragma once

#include <string>

namespace quorvane::lib {

// The folder's device and inode as "d<hex>i<hex>" (letters and digits only,
// fit for names and argument words); empty when the folder cannot be read.
std::string state_identity();

}  // namespace quorvane::lib
