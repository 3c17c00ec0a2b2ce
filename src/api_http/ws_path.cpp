/*
 * Recognises the two terminal stream paths and builds the plain-text refusal for a WebSocket
 * upgrade. parse_ws_path strips "/tabs/", then an optional "by-id/", and then requires one key
 * segment followed by exactly "/ws". ws_text_response builds on text_response and adds the robots
 * header.
 */
#include "api_http/ws_path.h"

#include "api_http/raw_format.h"
#include "lib/path_segment.h"
#include "lib/text.h"

namespace quorvane::api_http {
namespace {

constexpr std::string_view kTabsPrefix = "/tabs/";
constexpr std::string_view kByIdPrefix = "by-id/";
constexpr std::string_view kWsSegment = "ws";
constexpr std::string_view kRobotsName = "x-robots-tag";
constexpr std::string_view kRobotsValue = "noindex, nofollow, noarchive";

}  // namespace

std::optional<WsPathKey> parse_ws_path(std::string_view path) {
  if (path.substr(0, kTabsPrefix.size()) != kTabsPrefix) return std::nullopt;
  std::string_view rest = path.substr(kTabsPrefix.size());
  const bool by_id = rest.substr(0, kByIdPrefix.size()) == kByIdPrefix;
  if (by_id) rest.remove_prefix(kByIdPrefix.size());
  const auto slash = rest.find('/');
  // Whatever follows the first slash must be exactly "ws". So "/tabs/3/x/ws" leaves "x/ws" after
  // that slash and is refused, and "/tabs/3/ws/" leaves "ws/" and is refused too.
  if (slash == std::string_view::npos || rest.substr(slash + 1) != kWsSegment) return std::nullopt;
  const std::string_view key = rest.substr(0, slash);
  // An index must pass parse_unsigned at 64 bits, but the key keeps the text as written, not the
  // parsed number. A by-id key is not checked here: "/tabs/by-id//ws" gives an empty id.
  if (!by_id && !parse_unsigned(key, 64)) return std::nullopt;
  // An id comes as one percent-encoded segment (lib/path_segment.h).
  return WsPathKey{by_id ? lib::decode_path_segment(key) : std::string(key), !by_id};
}

FrontReply ws_text_response(std::uint16_t status, std::string_view message) {
  FrontReply r = text_response(status, message);
  if (r.headers.empty()) return r;  // invalid status: the unusable reply
  r.headers.emplace_back(std::string(kRobotsName), std::string(kRobotsValue));
  return r;
}

}  // namespace quorvane::api_http
