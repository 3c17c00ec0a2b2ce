/*
 * Copies the whole store under its lock only when its size suits a preview, then assembles and
 * renders it outside the lock.
 */
#include "api_ws/preview.h"

#include <string_view>
#include <vector>

#include "api_ws/ring_read.h"
#include "term_export/screen_render.h"

namespace quorvane::api_ws {

PreviewRender render_preview(pty_ring::SharedPtyRing& output, std::uint64_t room, std::uint16_t cols,
                             std::uint16_t rows) {
  PreviewRender r;
  RingCopy whole;
  r.usable = output.with([&](pty_ring::PtyRing& ring) {
    r.stored = ring.end() - ring.start();
    // Too small, or beyond the room: nothing is copied, but stored still gives the caller the
    // size.
    if (r.stored < kPreviewMinBytes || r.stored > room) return;
    whole = copy_for_read(ring, 0);
    r.read = true;
  });
  if (!r.usable || !r.read) return r;
  const std::vector<std::uint8_t> replay = assemble(std::move(whole));
  // Checked again on the assembled bytes before rendering.
  if (replay.size() < kPreviewMinBytes) return r;
  r.text = term_export::render_sgr_text(
      std::string_view(reinterpret_cast<const char*>(replay.data()), replay.size()), cols, rows);
  return r;
}

}  // namespace quorvane::api_ws
