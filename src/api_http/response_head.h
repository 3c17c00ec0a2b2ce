// The HTTP/1.1 response head the connection writes for a front-end reply.
#pragma once

#include <string>
#include <string_view>

#include "api_http/types.h"

namespace quorvane::api_http {

struct ResponseFraming {
  bool head_request = false;   // the request's method was HEAD
  bool keep_alive = true;      // the connection stays open after this reply
  bool http10 = false;         // the request spoke HTTP/1.0
  // The body comes in pieces of unknown total length: chunked for HTTP/1.1,
  // ended by closing the connection for HTTP/1.0.
  bool streamed = false;
};

// Whether the reply's own headers ask for the connection to close.
bool reply_closes_connection(const FrontReply& reply);

// The bytes of a reply's body held in memory: its shared body when it has
// one, else its own. (A file body is read while it is sent.)
inline std::string_view reply_body_view(const FrontReply& reply) {
  return reply.shared_body.bytes.empty() ? std::string_view(reply.body) : reply.shared_body.bytes;
}

// Whether a reply with this status carries body bytes on the wire.
bool status_has_body(unsigned status, bool head_request);

// The status line, the reply's headers in order, a Date header (unless the
// reply has one), the connection header when needed and the empty line.
// The body is framed by length: the first Content-Length carries the true
// body length (a HEAD reply keeps the handler's), later ones and any
// Transfer-Encoding are dropped; 1xx and 204 replies carry neither. A
// streamed reply carries "transfer-encoding: chunked" (HTTP/1.1) instead of
// a length.
std::string build_response_head(const FrontReply& reply, const ResponseFraming& framing,
                                 std::string_view date_value);

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second per thread.
std::string_view http_date_now();

// The bytes of an interim "100 Continue" answer.
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace quorvane::api_http
