// The folder worker program (program_main.cpp, worker_main.h), carried
// inside the daemon's executable: the program's bytes, loaded from a sealed
// in-memory file (lib/sealed_program.h), or from a private file (load.h).
#pragma once

#include <string_view>

namespace quorvane::box_worker {

// The program's name: its sealed file's and private file's name, and the
// argv[0] it is started with. Its processes carry kWorkerName
// (protocol.h) instead.
inline constexpr char kProgramName[] = "quorvane-box-worker";

std::string_view program_image();

}  // namespace quorvane::box_worker
