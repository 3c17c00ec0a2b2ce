// One plain request to an HTTP API: the local daemon's for the client
// commands, a peer's for the fleet exchanges. It carries the bearer header,
// an optional Content-Type and no other header of ours.
//
// Every request runs on a fresh libcurl handle with an overall timeout of
// 3 s (resolve, connect, send and receive), no proxy and only http or https.
// A reply status from 400 to 599 is a failure described as "http status: {}".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quorvane::remote {

// Overall limit of one request, in milliseconds.
inline constexpr long kRequestTimeoutMs = 3000;

// Replaces kRequestTimeoutMs as the limit a request starts with (none puts
// it back). For tests whose stand-in peer sends a large reply: on a loaded
// machine such a test must fail only on what it checks, never on the
// limit meant for a live peer.
void set_request_timeout_override(std::optional<long> ms);

// The failure text of a reply body (or file) that is not UTF-8 text.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// A reply as read: status and (unless discarded) body bytes.
struct ApiReply {
  long status = 0;
  std::string body;
};

// One request, built by the functions below and sent once. Sending creates
// a fresh client handle.
class ApiRequest {
 public:
  ApiRequest(std::string method, std::string url, std::vector<std::string> headers);

  // Sends `body` (POST) or nothing. Transport failures and timeouts give the
  // client's own description; a status of 400-599 gives "http status: {}".
  lib::Result<ApiReply> send(std::string_view body = {}) const;
  // The same, but the reply body is not read: the exchange ends as soon as
  // the status and headers are in.
  lib::Status send_discarding(std::string_view body = {}) const;
  // Caps the body that `send` reads; a longer body is a failure.
  ApiRequest& max_body(std::size_t bytes);
  // Requires the server's certificate to have this SHA-256 fingerprint (hex,
  // colons allowed), checked inside the handshake in place of the CA chain
  // and host name. Without a pin the system CAs verify as usual. With the
  // endpoint's label, a certificate that does not match fails with the
  // pin-mismatch text ("certificate pin mismatch for {label}: ...").
  ApiRequest& pin_certificate(std::string_view sha256_hex, std::optional<std::string_view> label = std::nullopt);
  // Replaces the overall limit of the exchange (kRequestTimeoutMs).
  ApiRequest& timeout_ms(long ms);
  // A status of 400-599 comes back as a reply (status and body), so that
  // the caller can tell the server's own reason.
  ApiRequest& error_replies();

 private:
  lib::Result<ApiReply> perform(std::string_view body, bool keep_body) const;

  std::string method_;
  std::string url_;
  std::vector<std::string> headers_;  // "Name: value" lines
  std::optional<std::size_t> max_body_;
  std::optional<std::string> pin_;     // normalised
  std::string pin_as_stored_;          // for the mismatch text
  std::optional<std::string> pin_label_;
  long timeout_ms_;
  bool error_replies_ = false;
};

// True when a failure is a reply body over the `max_body` cap.
bool is_body_too_large(const lib::Error& error);

// The status of a failure described as "http status: {}", else none.
std::optional<long> http_status_of(const lib::Error& error);

// Any method to base_url + path, with the bearer header and, when given, a
// Content-Type.
ApiRequest bearer_request(std::string_view base_url, std::string_view token, std::string_view method,
                          std::string_view path, std::optional<std::string_view> content_type = std::nullopt);

// POST with the bearer header as the only header of ours: the HTTP client's
// own default content type for a POST body is left out too.
ApiRequest bearer_post_bare(std::string_view base_url, std::string_view token, std::string_view path);

}  // namespace quorvane::remote
