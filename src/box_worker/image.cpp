#include "box_worker/image.h"

#include <cstddef>

// QV_BOX_WORKER_IMAGE: the built worker program's path, set by the build,
// which rebuilds this object when the program changes.
asm(".pushsection .rodata.qv_box_worker,\"a\",@progbits\n"
    "  .balign 16\n"
    "qv_box_worker_begin:\n"
    "  .incbin \"" QV_BOX_WORKER_IMAGE "\"\n"
    "qv_box_worker_end:\n"
    "  .popsection\n");

extern "C" const char qv_box_worker_begin[];
extern "C" const char qv_box_worker_end[];

namespace quorvane::box_worker {

std::string_view program_image() {
  return std::string_view(qv_box_worker_begin, static_cast<std::size_t>(qv_box_worker_end - qv_box_worker_begin));
}

}  // namespace quorvane::box_worker
