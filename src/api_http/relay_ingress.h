// The relay ingress's credential check: which credential a request presents,
// whether it is this instance's relay token, and the refusal texts.
#pragma once

#include <cstdint>

#include "lib/text.h"

#include <optional>
#include <string>
#include <string_view>

#include "api_http/types.h"

namespace quorvane::api_http {

// Requests whose path begins with this (17 bytes) are relay traffic.
inline constexpr std::string_view kRelayPathPrefix = "/relay/anthropic/";
// The part of the path that is cut off to give the sub-path (16 bytes).
inline constexpr std::string_view kRelayMount = "/relay/anthropic";
inline constexpr std::string_view kRelayHelloPath = "/api/hello";

inline constexpr std::string_view kRelayNoCredential = "no credential presented";
inline constexpr std::string_view kRelayMasterPresented =
    "presented the MASTER token \xE2\x80\x94 the relay takes `quorvane relay token` only";
inline constexpr std::string_view kRelayMismatch = "credential did not match this instance's relay token";
inline constexpr std::string_view kRelayBadBody = "relay: bad request body";
inline constexpr std::string_view kRelayBodyTooLarge = "relay: request body exceeds 100 MiB limit";
inline constexpr std::string_view kRelayTaskDied = "relay: forward task died";
// A path that would climb out of the relay's route on the next hop.
inline constexpr std::string_view kRelayDotSegment = "relay: path holds a dot segment";
inline constexpr std::string_view kRelayErrorPrefix = "relay: ";
// The relay ingress stops collecting a body past the largest body the API
// accepts anywhere.
inline constexpr std::uint64_t kRelayBodyLimit = 100ull * 1024 * 1024;
// The forwarder's answer while no relay endpoint can be reached from here.
inline constexpr std::string_view kRelayNotConfigured = "relay not configured (set relay_endpoint_id)";

using lib::constant_time_equal;

// Whether the path (without query) is relay traffic.
bool is_relay_path(std::string_view path);

// The credential a relay request presents: x-api-key (when its value is
// visible ASCII; an empty value counts), else the last "Bearer "
// authorization (last_bearer), else the empty text.
std::string presented_relay_credential(const HeaderList& headers);

// Why a credential is refused; none when it is the relay token.
std::optional<std::string_view> relay_refusal_reason(std::string_view presented, std::string_view relay_token,
                                                     std::string_view master_token);

// "relay: 401 on {method} /relay/anthropic{sub_path} ({hop} hop, {n} chars presented): {reason}"
std::string relay_refusal_log_line(std::string_view method, std::string_view sub_path, std::string_view hop,
                                   std::string_view presented, std::string_view reason);

// What the forwarder sends after "/relay/anthropic" for a relay request's
// target (origin form, its path beginning with kRelayPathPrefix): the path
// below the relay's route, then "?" and the query when the target has one,
// both exactly as received. A fragment is never sent, so it is no part of
// this: everything from the first "#" on is dropped. Whatever judges a
// relayed path judges this value, the one that goes on.
std::string relay_forward_target(std::string_view target);

// Whether the sub-path (no query) could leave the relay's route on a next
// hop, however that hop reads it: once its percent-escapes are decoded again
// and again until nothing changes ("%2e", "%252e", "%2f" and the rest), it
// holds a backslash anywhere, or a segment that is "." or ".." once what
// follows a ";", "?" or "#" in it is dropped.
bool relay_path_has_dot_segment(std::string_view sub_path);

// "relay: 400 on {method} /relay/anthropic{sub_path}: path holds a dot segment"
std::string relay_dot_segment_log_line(std::string_view method, std::string_view sub_path);

// "relay: unauthorized ({hop} hop: {reason})"
std::string relay_refusal_text(std::string_view hop, std::string_view reason);

// The first value of a header (names are lower case), if present.
const std::string* find_header(const HeaderList& headers, std::string_view name);

}  // namespace quorvane::api_http
