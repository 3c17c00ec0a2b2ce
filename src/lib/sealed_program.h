// A program image held in memory and run from there: an anonymous sealed
// file (memfd) that nobody can change once written, loaded through its
// /proc/self/fd path. The daemon carries small helper programs inside its
// own executable this way, so that it is one file to install.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {

struct SealedProgram {
  UniqueFd fd;       // close-on-exec; the path is valid while it is open
  std::string path;  // "/proc/self/fd/<fd>", for execve
};

// What /proc/<pid>/exe reads for a process loaded from a sealed program
// named `name`.
std::string sealed_program_exe_link(std::string_view name);

// Writes `image` (an executable) into a new sealed file named `name`,
// held by a descriptor numbered `lowest` or above: a child that puts its own
// descriptors in place below that before loading the program keeps the path
// valid. Fails where the system allows no such file.
Result<SealedProgram> seal_program(std::string_view name, std::string_view image, int lowest);

}  // namespace quorvane::lib
