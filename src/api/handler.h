// The synchronous byte-level API handler: one raw HTTP/1.1 request in, one
// complete raw HTTP/1.1 response out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/context.h"
#include "lib/file_body.h"

namespace quorvane::api {

// Facts about the connection a request came in on.
struct PeerInfo {
  // The peer address is in 127.0.0.0/8 or is exactly ::1.
  bool is_loopback = false;
  // The connection's number, unique in the process (0: not known).
  std::uint64_t connection = 0;
  // Called, from the handling thread, once a change that the route then
  // waits the outcome of is queued or refused (RouteCall::queued).
  std::function<void()> queued = {};
};

// Whether a textual peer address (IPv4 dotted quad or IPv6) is in
// 127.0.0.0/8 or is exactly ::1.
bool is_loopback_address(std::string_view ip);

// Handles one request. `raw` is the request head as the front end serialises
// it (lower-case header names, CR LF line ends, a Content-Length line always
// present, the empty line) followed by the body bytes. Returns the complete
// raw response (status line, header lines, empty line, body). Never throws.
//
// Returns the empty text only when the request line is not UTF-8 or has fewer
// than two words; the front end then answers 500.
//
// A HEAD request is handled exactly as GET; its response keeps the
// Content-Length of the GET answer but carries no body bytes.
std::string handle_api_request(std::string_view raw, const PeerInfo& peer, ApiContext& ctx);

// The valid credential a request was accepted with.
enum class CredentialHeld {
  None,     // refused, or answered without a credential (a static file)
  Limited,  // a share token or the peer token
  Master,   // the master token
};

// The same, for a sender that can send a body from a file: a large download
// comes back as its head in `raw` (announcing the file's length) and the
// open file in `file`, which the sender sends after the head. A constant
// body (a static file) comes back the same way in `shared`, never copied
// into `raw`. handle_api_request reads such a file, or appends such a body,
// into the returned text instead. A HEAD request never carries either.
struct ApiAnswer {
  std::string raw;
  std::shared_ptr<lib::FileBody> file;
  lib::SharedBody shared;
  CredentialHeld credential = CredentialHeld::None;
};
ApiAnswer answer_api_request(std::string_view raw, const PeerInfo& peer, ApiContext& ctx);

// What a request head leads to whatever its body would be, decided before
// any of the body is kept: `refusal` is the answer handle_api_request gives
// it (413 for a declared length over the limit, else 401 or 403 for a
// credential that is missing or does not cover the method and path, with
// the same texts); otherwise `credential` is the credential the head
// presents, None when the request needs none and so no body (a static
// file, or a head that does not parse, which the full handler answers).
// Wakes nothing and never throws. `raw_head` is written as for
// handle_api_request, without the body.
struct HeadCheck {
  std::string refusal;
  CredentialHeld credential = CredentialHeld::None;
};
HeadCheck check_request_head(std::string_view raw_head, const PeerInfo& peer, ApiContext& ctx);

// A request whose body is taken piece by piece, after its head was
// accepted: the pieces go to write() as they arrive (false once writing
// failed), and finish() gives the answer. Destroyed without finish(): the
// body did not arrive whole, and what was stored is dropped. One call at a
// time; never throws.
class StreamedRequest {
 public:
  virtual ~StreamedRequest() = default;
  virtual bool write(std::string_view piece) = 0;
  virtual ApiAnswer finish() = 0;
};

// The start of a request to a route that takes its body piece by piece:
// the request, or the answer handle_api_request would give its head before
// any body (413 for a declared length over the limit, 401 or 403 for a
// refused credential, 403 in read-only mode, or the route's own refusal).
// Neither: the request does not go to such a route (nothing was done; the
// full handler answers it).
struct StreamedStart {
  std::unique_ptr<StreamedRequest> request;
  std::string refusal;
};
StreamedStart start_streamed_request(std::string_view raw_head, const PeerInfo& peer, ApiContext& ctx);

// Whether a request may go to a route that takes its body piece by piece
// (the upload route): POST to a path ending in "/files". Cheap and without
// side effects.
bool may_stream_body(std::string_view method, std::string_view target);

// Whether a read (GET, or HEAD in any case) goes to a route whose answer is
// made in a tab's folder (a download, a listing) and may wait for it. Cheap
// and without side effects.
bool answer_reads_tab_folder(std::string_view method, std::string_view target);

// The body limit in bytes for a request: 100 MiB for POST to a path ending in
// "/files" (after trailing slashes are removed), else 4 MiB. `target` is the
// request target (a query part is ignored). A front end may stop collecting
// a body at limit + 1 bytes and hand on what it collected with its count as
// Content-Length: the handler then answers 413 as for any over-large body.
std::uint64_t body_limit_for(std::string_view method, std::string_view target);

}  // namespace quorvane::api
