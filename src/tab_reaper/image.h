// The tab reaper program (program_main.cpp), carried inside the daemon's
// executable: the static program's bytes, loaded from a sealed in-memory
// file (lib/sealed_program.h) for every tab, or from a private file.
#pragma once

#include <string_view>

namespace quorvane::tab_reaper {

std::string_view program_image();

}  // namespace quorvane::tab_reaper
