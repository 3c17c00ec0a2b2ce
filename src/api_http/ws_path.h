// Terminal stream paths and the plain-text refusal of the WebSocket upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_http/types.h"

namespace quorvane::api_http {

struct WsPathKey {
  std::string key;        // index text as written, or the tab id decoded (may be empty)
  bool is_index = false;  // "/tabs/<n>/ws" rather than "/tabs/by-id/<id>/ws"
};

// "/tabs/<n>/ws" (n: optional "+", digits, fits 64 bits) or
// "/tabs/by-id/<id>/ws"; none for any other path.
std::optional<WsPathKey> parse_ws_path(std::string_view path);

// The upgrade's refusal: status, "content-type: text/plain; charset=utf-8",
// "x-robots-tag: noindex, nofollow, noarchive", the message as body.
FrontReply ws_text_response(std::uint16_t status, std::string_view message);

inline constexpr std::string_view kWsInvalidToken = "invalid or missing token";
// An upgrade request that carries a body (a length above 0, or chunked).
inline constexpr std::string_view kWsUpgradeWithBody = "ws upgrade: a request with a body is not upgraded";

}  // namespace quorvane::api_http
