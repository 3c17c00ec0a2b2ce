// The local daemon's API as a client command sees it: where it listens and
// which master token it wants (found anew by every command, never cached),
// and the request builders every client command sends through.
//
// Every request runs on a fresh libcurl handle with an overall timeout of
// 3 s (resolve, connect, send and receive), the bearer header, no proxy and
// no header of our own beyond the ones named here. A reply status from 400
// to 599 is a failure described as "http status: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quorvane::cli {

// Base URL (scheme, host, port, no trailing path) and master token.
struct LocalApi {
  std::string base_url;
  std::string token;
};

inline constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:7890";
inline constexpr const char* kApiUrlEnv = "QUORVANE_API_URL";
inline constexpr const char* kApiTokenEnv = "QUORVANE_API_TOKEN";
inline constexpr std::string_view kApiTokenFile = "api.token";
inline constexpr std::string_view kApiUrlFile = "api.url";
// Token files of a daemon running as the system service, tried first.
inline constexpr std::string_view kServiceTokenCandidate1 = "/var/lib/quorvane/.local/state/quorvane/api.token";
inline constexpr std::string_view kServiceTokenCandidate2 = "/var/lib/quorvane/api.token";

// Overall limit of one request, in milliseconds.
inline constexpr long kRequestTimeoutMs = 3000;
// The failure text of an error status: this prefix and the status.
inline constexpr std::string_view kHttpStatusPrefix = "http status: ";

// The token files in the order discovery tries them: the two service
// candidates, then <state root>/quorvane/api.token.
std::vector<std::filesystem::path> api_token_candidates();

// Discovery over explicit inputs (the environment as a lookup, the token
// candidates); what `discover_local_api` runs with the process's own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
lib::Result<LocalApi> discover_local_api_from(const EnvLookup& env,
                                              const std::vector<std::filesystem::path>& candidates);

// The QUORVANE_API_URL + QUORVANE_API_TOKEN pair when both are set and valid
// UTF-8; else the first token candidate holding more than white space, with
// the api.url beside it (or the default URL). Error: "no api.token found
// (tried env vars + {candidates joined by ", "})".
lib::Result<LocalApi> discover_local_api();

// A reply as read: status and (unless discarded) body bytes.
struct ApiReply {
  long status = 0;
  std::string body;
};

// One request to the local daemon, built by the functions below and sent
// once. Sending creates a fresh client handle.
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

 private:
  lib::Result<ApiReply> perform(std::string_view body, bool keep_body) const;

  std::string method_;
  std::string url_;
  std::vector<std::string> headers_;  // "Name: value" lines
  std::optional<std::size_t> max_body_;
  std::optional<std::string> pin_;     // normalised
  std::string pin_as_stored_;          // for the mismatch text
  std::optional<std::string> pin_label_;
  long timeout_ms_ = kRequestTimeoutMs;
};

// The failure text of a reply body (or file) that is not UTF-8 text.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// True when a failure is a reply body over the `max_body` cap.
bool is_body_too_large(const lib::Error& error);

// The status of a failure described as "http status: {}", else none.
std::optional<long> http_status_of(const lib::Error& error);

// GET base_url + path with the bearer header.
ApiRequest api_get(const LocalApi& api, std::string_view path);
// The HTTP status a failed request's error names ("http status: {}"); none
// for a failure that got no reply status (transport, timeout, body).
std::optional<long> failed_http_status(const lib::Error& error);

// POST base_url + path with the bearer header and Content-Type
// application/json.
ApiRequest api_post_json_request(const LocalApi& api, std::string_view path);
// Any method, with the bearer header and, when given, a Content-Type.
ApiRequest api_request(const LocalApi& api, std::string_view method, std::string_view path,
                       std::optional<std::string_view> content_type = std::nullopt);
// POST with the bearer header as the only header of ours: the HTTP client's
// own default content type for a POST body is left out too.
ApiRequest api_post_bare(const LocalApi& api, std::string_view path);
// Posts a JSON body; the reply body is not read. Error: "POST {path}: {desc}".
lib::Status api_post_json(const LocalApi& api, std::string_view path, std::string_view body);

// One path segment with every byte other than A-Z a-z 0-9 - _ ~ written as
// %XX, so a tab key or id can never add a segment, a query or a fragment to
// a route, nor be a "." or ".." segment that the client would fold away.
std::string path_segment(std::string_view text);

// "/tabs/<index>" and "/tabs/by-id/<id>" (the id percent-encoded).
std::string tab_index_path(std::uint64_t index);
std::string tab_id_path(std::string_view id);

}  // namespace quorvane::cli
