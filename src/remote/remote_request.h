// The one request profile for requests to a remote endpoint: its header set,
// its TLS policy and its certificate pin. No HTTP client type leaks out of
// here, so includers do not compile against libcurl.
//
// TLS policy for "https://" URLs: with a pin (`cert_sha256` non-empty) the
// handshake succeeds only when the SHA-256 of the server's end-entity
// certificate (DER) equals the pin (see pin_matches);
// the chain and the host name are then not checked, since the pin says
// exactly which certificate is wanted. Without a pin the HTTP client's
// default CA and host-name verification applies. Verification is never
// switched off. A mismatch ends the handshake before any header is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "model/remote_endpoint.h"

namespace quorvane::remote {

inline constexpr std::string_view kHttpsPrefix = "https://";
inline constexpr std::string_view kSidecarUserAgent = "quorvane/0.5.0-dev (remote-sidecar)";
// Largest reply body read into memory; a longer one fails the request.
inline constexpr std::size_t kMaxReplyBody = 10 * 1024 * 1024;
// Whole-request limits: the client thread's requests and file transfers.
inline constexpr std::chrono::milliseconds kThreadRequestTimeout{3000};
inline constexpr std::chrono::milliseconds kTransferRequestTimeout{30000};
// The failure text of a reply status of 400 or more: this prefix and the
// status.
inline constexpr std::string_view kStatusErrorPrefix = "http status: ";
// Where a request asks for it, the status is followed by this and the
// `error` member of a JSON reply body (control characters escaped, at most
// kMaxRefusalReasonChars characters), when the body has one.
inline constexpr std::string_view kStatusReasonSeparator = ": ";
inline constexpr std::size_t kMaxRefusalReasonChars = 200;
// The start of the failure text of a reply body over kMaxReplyBody.
inline constexpr std::string_view kBodyTooLargePrefix = "reply body larger than ";

// Whether `url` starts with the exact bytes "https://".
bool is_https_url(std::string_view url);

// `url` with every trailing "/" removed.
std::string remote_base_url(std::string_view url);

// The header lines ("Name: value") every request to `ep` carries, in order:
// Authorization "Bearer " + token as stored (also when empty), Accept
// application/json, then CF-Access-Client-Id and CF-Access-Client-Secret
// only when both are non-empty. Callers add their own Content-Type after.
std::vector<std::string> remote_request_headers(const model::RemoteEndpoint& ep);

// A fingerprint as lower-case hex digits, colons and white space (space,
// TAB) dropped: the form pins are compared in.
std::string normalize_fingerprint(std::string_view text);

// Whether a live fingerprint matches a stored pin: equal once both are
// normalised, so a pin stored with colons, spaces or upper-case digits
// still matches.
bool pin_matches(std::string_view live, std::string_view pin);

// "certificate pin mismatch for {label}: pinned {pin}, live {live} — run
// `quorvane remote re-pin {label}` to accept the new cert"
std::string pin_mismatch_message(std::string_view label, std::string_view pin, std::string_view live);

struct RemoteReply {
  long status = 0;
  std::string body;
  // Reply header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field named `name` (ASCII case-insensitive), else none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct RemoteRequest {
  std::string method = "GET";
  // Appended to the endpoint's base URL (trailing "/" removed).
  std::string path;
  // Full header lines, sent in order after none of the client's own.
  std::vector<std::string> headers;
  std::string body;
  std::chrono::milliseconds timeout = kThreadRequestTimeout;
  std::string user_agent;  // empty: none sent
  // A failure for a status of 400 or more also names the reason the reply
  // gives (see kStatusReasonSeparator).
  bool with_refusal_reason = false;
};

// A client bound to one endpoint: one connection kept alive between
// requests, the TLS policy above applied to each. Not thread-safe; one per
// thread.
class PinnedClient {
 public:
  explicit PinnedClient(model::RemoteEndpoint endpoint);
  ~PinnedClient();
  PinnedClient(const PinnedClient&) = delete;
  PinnedClient& operator=(const PinnedClient&) = delete;

  // Sends one request. Failures: the pin-mismatch text, the HTTP client's
  // own description (connect, time-out, TLS), "reply body larger than
  // 10485760 bytes", or "http status: {}" for a status of 400 or more.
  lib::Result<RemoteReply> send(const RemoteRequest& request);

  const model::RemoteEndpoint& endpoint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh client.
lib::Result<RemoteReply> send_pinned(const model::RemoteEndpoint& endpoint, const RemoteRequest& request);

// `request` with remote_request_headers(ep) placed before its own headers.
RemoteRequest with_remote_headers(const model::RemoteEndpoint& ep, RemoteRequest request);

}  // namespace quorvane::remote
