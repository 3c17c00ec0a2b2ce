// POST /tabs/by-id/<id>/badge, .../context and .../bg-color: one display
// property of a tab each. The body is checked before the lock; the published
// snapshot then shows the new value at once (the badge and the colour as the
// tab list resolves them: the tab's own value, else its folder style's, and
// for the colour the daemon's default), the request is queued by the tab's
// id and the answer names the value now set (null when cleared).
#pragma once

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "lib/result.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kBadgeSuffix = "/badge";
inline constexpr std::string_view kContextSuffix = "/context";
inline constexpr std::string_view kBgColorSuffix = "/bg-color";
inline constexpr std::string_view kBadgeMissing = "missing {\"badge\": \"\xe2\x80\xa6\"} or {\"badge\": null}";
inline constexpr std::string_view kBadgeNotString = "badge must be a string or null";
inline constexpr std::string_view kColorMissing = "missing {\"color\": \"#RRGGBB\"} or {\"color\": null}";
inline constexpr std::string_view kColorInvalid = "color must be #RRGGBB";
inline constexpr std::size_t kContextMaxChars = 2000;

// The value each body asks for (none: clear), or the 400 text.
lib::Result<std::optional<std::string>> parse_badge_body(std::string_view body);
std::optional<std::string> parse_context_body(std::string_view body);
lib::Result<std::optional<std::string>> parse_bg_color_body(std::string_view body);

void route_post_badge(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string_view body, std::uint64_t connection = 0);
void route_post_context(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                        std::string_view body, std::uint64_t connection = 0);
// `default_color`: the colour of a tab with neither its own nor a folder's.
void route_post_bg_color(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                         std::string_view body, std::string_view default_color,
                         std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
