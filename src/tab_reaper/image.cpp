#include "tab_reaper/image.h"

#include <cstddef>

// QV_TAB_REAPER_IMAGE: the built reaper program's path, set by the build,
// which rebuilds this object when the program changes.
asm(".pushsection .rodata.qv_tab_reaper,\"a\",@progbits\n"
    "  .balign 16\n"
    "qv_tab_reaper_begin:\n"
    "  .incbin \"" QV_TAB_REAPER_IMAGE "\"\n"
    "qv_tab_reaper_end:\n"
    "  .popsection\n");

extern "C" const char qv_tab_reaper_begin[];
extern "C" const char qv_tab_reaper_end[];

namespace quorvane::tab_reaper {

std::string_view program_image() {
  return std::string_view(qv_tab_reaper_begin, static_cast<std::size_t>(qv_tab_reaper_end - qv_tab_reaper_begin));
}

}  // namespace quorvane::tab_reaper
