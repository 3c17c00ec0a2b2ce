// The browser terminal script as served: the embedded minified file cut
// before its source-map comment, whose map file is not served.
#pragma once

#include <string_view>

namespace quorvane::api_static {

inline constexpr std::string_view kSourceMapMarker = "//# sourceMappingURL=";

// `script` up to, not including, the last kSourceMapMarker (the line feed
// before the comment stays); the whole text when it has no such comment.
std::string_view cut_source_map(std::string_view script);

// The body of /assets/xterm-6.0.0.js; cut once, on first use, and kept for
// the life of the process. Empty when the script was not built in.
std::string_view xterm_script();

}  // namespace quorvane::api_static
