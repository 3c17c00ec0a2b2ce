// The raw hand-off between the front end and the byte-level handler: the
// request head it writes and the raw response it reads back, and the small
// replies the front end builds itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_http/types.h"

namespace quorvane::api_http {

inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeJson = "application/json";

// Whether every byte is TAB or 0x20..0x7E.
bool is_visible_ascii(std::string_view value);

// The request target as written on the raw request line: origin form only
// (an absolute URI loses its scheme and authority), "/" for an empty path,
// "/" prefixed when the path does not begin with "/" or "*", the asterisk
// and authority forms unchanged.
std::string raw_request_target(std::string_view method, std::string_view target);

// The raw head: request line with version "HTTP/1.1", one line per header
// value (content-length left out, values with bytes other than TAB and
// 0x20..0x7E left out), "Content-Length: <body_length>", the empty line.
std::string serialize_raw_request(std::string_view method, std::string_view target,
                                  const HeaderList& headers, std::uint64_t body_length);

// Reads a raw response back. Never fails: no readable status gives 500.
// The body is cut to the last Content-Length that reads.
FrontReply parse_raw_response(std::string raw);

// Whether a reply can go on the wire: status 100..999, every header name a
// token, no value byte in 0x00..0x08, 0x0A..0x1F or 0x7F.
bool reply_is_sendable(const FrontReply& reply);

// 200 "content-type: application/json" with body "{}" (none when head_only).
FrontReply json_response(bool head_only);

// status with "content-type: text/plain; charset=utf-8" and the message.
FrontReply text_response(std::uint16_t status, std::string_view message);

// The body of the 503 that answers a request whose body the daemon's budget
// has no room for.
inline constexpr std::string_view kNoRoomForBody =
    "{\"error\":\"the daemon has no room for this request's body now; try again later\"}";

// The answer for a reply that cannot be sent or built: 500, no headers, no
// body (never an empty 200).
FrontReply unusable_reply();

// Reads an unsigned decimal number: optional single leading "+", then one or
// more digits only, no overflow of the given bit width.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits);

// The request path without its query; an empty path counts as "/".
std::string_view request_path(std::string_view target);

// The body limit of every route but uploads; a larger body is read only
// after the head's credential was checked.
inline constexpr std::uint64_t kGeneralBodyLimit = 4ull * 1024 * 1024;

// 100 MiB for POST to a path ending in "/files" (trailing "/" removed),
// else 4 MiB.
std::uint64_t default_body_limit(std::string_view method, std::string_view target);

}  // namespace quorvane::api_http
