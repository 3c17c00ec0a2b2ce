// The preview of a viewer's replay from the start: the whole store read,
// its sealed chunks inflated and the screen rendered from them. Its cost
// grows with the store, so it runs on the session's pool, never on the
// listener's thread; what it holds is counted by its caller beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws {

// A replay from the start of at least this many bytes gets a preview first.
inline constexpr std::size_t kPreviewMinBytes = 65'536;

struct PreviewRender {
  // False: the store is unusable.
  bool usable = true;
  // The store's bytes at the look.
  std::uint64_t stored = 0;
  // The store fit in the room given and was read.
  bool read = false;
  // The rendered screen; none when the replay was too small, rendered to
  // white space only, or was not read.
  std::optional<std::string> text;
};

// Reads the whole store when it holds at least kPreviewMinBytes and at most
// `room` bytes, and renders its screen at cols x rows. Otherwise reads
// nothing and says how much the store holds. The store's lock is held for
// the copy only.
PreviewRender render_preview(pty_ring::SharedPtyRing& output, std::uint64_t room, std::uint16_t cols,
                             std::uint16_t rows);

}  // namespace quorvane::api_ws
