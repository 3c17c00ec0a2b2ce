// The tab reaper program (src/tab_reaper_main.cpp), carried inside the
// daemon's executable: the static program's bytes, loaded from a sealed
// in-memory file (lib/sealed_program.h) for every tab.
#pragma once

#include <string_view>

namespace quorvane::headless {

std::string_view tab_reaper_image();

}  // namespace quorvane::headless
