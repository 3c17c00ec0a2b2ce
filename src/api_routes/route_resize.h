// POST /tabs/<key>/resize (index or by-id key): pins a tab's terminal to a
// fixed size, or removes the pin. The body is checked first, the request
// queued by the tab's id and answered at once; the main loop resizes the
// grid and the pseudo-terminal in its next step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "lib/result.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kResizeSuffix = "/resize";
inline constexpr std::string_view kQueuedResizeBody = "{\"queued\":\"resize\"}";
inline constexpr std::string_view kResizeBadSize = "provide cols (>=2) and rows (>=1), or clear:true";
// The largest pinned grid: a resize runs on the main loop, which serves every
// tab, and reflows the screen and the whole scrollback at the new width, so
// its cost grows with the columns times (rows + 10,000 history lines). A
// grid beyond any display is refused rather than stalling all tabs for
// seconds (65535x16 takes over a minute). Placeholders: cols, rows, bound.
inline constexpr std::uint64_t kMaxPinnedSide = 1024;
inline constexpr std::string_view kResizeTooLarge =
    "pinned size {}x{} too large: at most {} columns and as many rows";

// The size a body asks for: (cols, rows), or none for a clear. Errors are
// the 400 texts ("invalid JSON body: " and the reader's text, or the size
// refusal).
lib::Result<std::optional<std::pair<std::uint16_t, std::uint16_t>>> parse_resize_body(std::string_view body);

void route_post_resize(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
