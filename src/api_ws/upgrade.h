// The upgrade of a request on a terminal stream path: whether it really is a
// WebSocket upgrade from a page of this host with a token that opens the tab.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_http/types.h"
#include "api_ws/credential.h"
#include "daemon_state/shared_state.h"
#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws {

inline constexpr std::string_view kNotAnUpgrade = "expected websocket upgrade";
inline constexpr std::string_view kOriginMismatch = "origin mismatch";
inline constexpr std::string_view kMissingToken = "missing token";
inline constexpr std::string_view kNoKeyHeader = "ws upgrade: No \"Sec-WebSocket-Key\" header";
inline constexpr std::string_view kNoVersionHeader = "ws upgrade: No \"Sec-WebSocket-Version: 13\" header";
inline constexpr std::string_view kSwitchingBody = "switching to websocket protocol";

// A header holds a token when one of its values, split at ",", has a piece
// equal to it after trimming ASCII white space, ASCII case ignored.
bool header_holds_token(const api_http::HeaderList& headers, std::string_view name, std::string_view token);

// No origin passes; "null" or a value with bytes outside TAB and 0x20..0x7E
// fails; otherwise the origin's host (and port) must equal the
// x-forwarded-host header or else the host header, byte for byte.
bool origin_allowed(const api_http::HeaderList& headers);

// The first "since=" query piece that reads as an unsigned 64-bit number; 0
// when none does.
std::uint64_t since_from_target(std::string_view target);

// The store a client's count belongs to: the first "store=" query piece,
// decoded as the token is; none without one. A value that decodes to more
// than kMaxStoreParam bytes is kept cut to kMaxStoreParam + 1 bytes: still
// a store the client names, and one the daemon never holds (store ids are
// shorter), so its count gets the clean start.
inline constexpr std::size_t kMaxStoreParam = 64;
std::optional<std::string> store_from_target(std::string_view target);

// Base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string ws_accept_value(std::string_view key);

enum class WsAccess { Full, ReadOnly };

// What an accepted upgrade hands to its session.
struct WsAccepted {
  std::string tab_id;
  pty_ring::PtyRingHandle output;
  WsAccess access = WsAccess::Full;
  // What opened it; the session ends when this is revoked.
  WsCredential credential;
  std::uint64_t since = 0;
  // The store the client's count belongs to; set (even empty) when the
  // client follows store identities.
  std::optional<std::string> store;
  std::string accept_value;
};

// The checks in order; the first that fails gives the refusal reply. The
// token is the request's one reading (FrontRequest::presented, read by the
// stream's rule), compared with the live master token and the tab's share
// tokens.
std::variant<api_http::FrontReply, WsAccepted> ws_upgrade_check(const api_http::FrontRequest& request,
                                                                  std::string_view key, bool key_is_index,
                                                                  daemon_state::SharedState& shared);

// The 101 reply for an accepted upgrade (its hand-over not yet set).
api_http::FrontReply ws_switching_reply(std::string_view accept_value);

}  // namespace quorvane::api_ws
