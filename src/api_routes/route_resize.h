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
// The most cells a pinned grid may hold: every resize is applied on the main
// loop (which serves every tab) and reflows the whole screen, so a size far
// beyond any display (1024x1024, 4096x256) is refused rather than stalling all
// tabs. Placeholders: cols, rows, their product, the bound.
inline constexpr std::uint64_t kMaxPinnedCells = 1048576;
inline constexpr std::string_view kResizeTooLarge = "pinned size {}x{} is {} cells; at most {} are allowed";

// The size a body asks for: (cols, rows), or none for a clear. Errors are
// the 400 texts ("invalid JSON body: " and the reader's text, or the size
// refusal).
lib::Result<std::optional<std::pair<std::uint16_t, std::uint16_t>>> parse_resize_body(std::string_view body);

void route_post_resize(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body);

}  // namespace quorvane::api_routes
