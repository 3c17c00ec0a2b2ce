// The HTTP/1.1 response head the connection writes for a front-end reply.
#pragma once

#include <cstdint>
#include <functional>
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

// How a reply's own headers go out, on either protocol.
struct HeaderRules {
  bool no_length = false;            // 1xx and 204: no Content-Length at all
  bool not_by_length = false;        // a streamed body is not framed by length
  bool keep_handler_length = false;  // HEAD and 304 keep the handler's value
  std::uint64_t length = 0;          // the true length of the body
  bool http2 = false;                // lower-case names, no connection-specific header
};
struct KeptHeaders {
  bool length = false;
  bool date = false;
  bool connection = false;
};

// Calls `keep(name, value)` for each of the reply's headers that goes out,
// in order: the first Content-Length with the true body length (unless the
// handler's is kept), later ones dropped; Transfer-Encoding always dropped,
// and on HTTP/2 every header that belongs to an HTTP/1.1 connection.
KeptHeaders each_kept_header(const HeaderList& headers, const HeaderRules& rules,
                             const std::function<void(std::string_view, std::string_view)>& keep);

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
