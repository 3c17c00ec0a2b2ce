/*
 * Sends one HTTP request on a fresh libcurl handle and turns libcurl's outcome into either an
 * ApiReply or a lib::Error. The constructor fixes the starting timeout from the process-wide
 * override. The builder setters then adjust fields, and send or send_discarding hand off to
 * perform, which wires the handle to a per-call Transfer that on_body fills. Failures carry fixed
 * text prefixes so that is_body_too_large and http_status_of can later tell a size cap or an HTTP
 * status apart from a transport error.
 */
#include "remote/api_request.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>

#include "remote/curl_handle.h"
#include "remote/curl_tls_policy.h"
#include "remote/remote_request.h"

namespace quorvane::remote {

namespace {

constexpr const char* kAuthorizationPrefix = "Authorization: Bearer ";
constexpr const char* kContentTypePrefix = "Content-Type: ";
constexpr const char* kNoContentTypeHeader = "Content-Type:";
// Header lines that keep libcurl from adding its own defaults.
constexpr const char* kNoAccept = "Accept:";
constexpr const char* kNoExpect = "Expect:";
constexpr const char* kWebProtocols = "http,https";

// Per-call state shared with on_body through WRITEDATA. The flags tell perform why libcurl stopped
// with a write error: a deliberate stop for send_discarding, or a body over the cap.
struct Transfer {
  std::string body;
  bool keep_body = true;
  std::optional<std::size_t> limit;
  bool stopped_on_purpose = false;  // body not wanted
  bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->keep_body) {
    t->stopped_on_purpose = true;
    return 0;  // ends the transfer: the status is already in
  }
  // Counts the bytes already held plus this chunk. With a limit of 10 and 8 bytes held, a 3-byte
  // chunk gives 11 > 10, so nothing of that chunk is kept. Returning 0 makes libcurl end with a
  // write error.
  if (t->limit && t->body.size() + len > *t->limit) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// 0: none.
std::atomic<long> g_timeout_override{0};

// Read only when a request is constructed, so changing the override later leaves requests that
// already exist unchanged. Zero or a negative value means the default.
long starting_timeout_ms() {
  const long override_ms = g_timeout_override.load();
  return override_ms > 0 ? override_ms : kRequestTimeoutMs;
}

}  // namespace

// None stores 0, which starting_timeout_ms treats as no override.
void set_request_timeout_override(std::optional<long> ms) { g_timeout_override = ms.value_or(0); }

ApiRequest::ApiRequest(std::string method, std::string url, std::vector<std::string> headers)
    : method_(std::move(method)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      timeout_ms_(starting_timeout_ms()) {}

ApiRequest& ApiRequest::max_body(std::size_t bytes) {
  max_body_ = bytes;
  return *this;
}

ApiRequest& ApiRequest::pin_certificate(std::string_view sha256_hex, std::optional<std::string_view> label) {
  // The normalised form goes to the TLS check, while the text as given is kept only to quote it
  // back in the mismatch message.
  pin_ = normalize_fingerprint(sha256_hex);
  pin_as_stored_ = std::string(sha256_hex);
  if (label) pin_label_ = std::string(*label);
  return *this;
}

ApiRequest& ApiRequest::timeout_ms(long ms) {
  timeout_ms_ = ms;
  return *this;
}

ApiRequest& ApiRequest::error_replies() {
  error_replies_ = true;
  return *this;
}

bool is_body_too_large(const lib::Error& error) { return error.message.starts_with(kBodyTooLargePrefix); }

lib::Result<ApiReply> ApiRequest::send(std::string_view body) const { return perform(body, true); }

lib::Status ApiRequest::send_discarding(std::string_view body) const {
  auto r = perform(body, false);
  // The status and empty body of a successful reply are dropped; only success or failure remains.
  if (!r) return r.error();
  return lib::Status::Ok();
}

lib::Result<ApiReply> ApiRequest::perform(std::string_view body, bool keep_body) const {
  init_curl_once();
  CurlHandle h(curl_easy_init());
  if (!h) return lib::Error("could not create an HTTP client");
  CURL* c = h.get();

  CurlSlist list;
  auto add_header = [&](const char* line) { append_header(list, line); };
  // Caller headers go first, then the two empty ones that suppress libcurl's Accept and Expect
  // defaults.
  for (const auto& line : headers_) add_header(line.c_str());
  add_header(kNoAccept);
  add_header(kNoExpect);

  Transfer t;
  t.keep_body = keep_body;
  t.limit = max_body_;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  apply_connection_options(c);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kWebProtocols);
  // A reply that announces more than the limit is refused before its body.
  if (max_body_) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*max_body_));
  // Checked inside the handshake; a mismatch is noted for the error text.
  remote::PinCheck pin_check;
  if (pin_) remote::apply_tls_policy(c, url_, *pin_, pin_check);
  // A null field pointer would make libcurl read the body from stdin.
  const char* body_bytes = body.data() != nullptr ? body.data() : "";
  // GET sends no body. POST always sets POSTFIELDS, even for an empty body. Any other method word
  // is sent as given, with a body only when one is non-empty.
  if (method_ == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_bytes);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (!body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_bytes);
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  // Read even after a failure; it stays 0 when no status line arrived.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // send_discarding stops on the first body byte, which libcurl reports as CURLE_WRITE_ERROR. That
  // case counts as success and keeps the status already received.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_on_purpose)) {
    // The pin text is used only when a label was supplied; without one, a mismatch falls through
    // to libcurl's own description.
    if (pin_check.mismatch && pin_label_) {
      return lib::Error(remote::pin_mismatch_message(*pin_label_, pin_as_stored_, pin_check.live));
    }
    // The message names the cap: with max_body(1024) it is the too-large prefix followed by "1024
    // bytes".
    if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED) return lib::Error(std::string(kBodyTooLargePrefix) + std::to_string(*max_body_) + " bytes");
    return lib::Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // Without error_replies, a status from 400 to 599 becomes a failure that carries only the
  // number; the body is discarded.
  if (status >= 400 && status <= 599 && !error_replies_) return lib::Error(std::string(kStatusErrorPrefix) + std::to_string(status));
  ApiReply reply;
  reply.status = status;
  reply.body = std::move(t.body);
  return reply;
}

// The URL is plain concatenation, so base_url and path must carry the slash between them
// themselves.
ApiRequest bearer_request(std::string_view base_url, std::string_view token, std::string_view method,
                          std::string_view path, std::optional<std::string_view> content_type) {
  std::vector<std::string> headers;
  headers.push_back(kAuthorizationPrefix + std::string(token));
  if (content_type) headers.push_back(kContentTypePrefix + std::string(*content_type));
  std::string url(base_url);
  url += path;
  return ApiRequest(std::string(method), std::move(url), std::move(headers));
}

// The empty Content-Type line stops libcurl from adding its form content type to the POST.
ApiRequest bearer_post_bare(std::string_view base_url, std::string_view token, std::string_view path) {
  // A header name with nothing after its colon removes libcurl's default.
  return ApiRequest("POST", std::string(base_url) + std::string(path),
                    {kAuthorizationPrefix + std::string(token), kNoContentTypeHeader});
}

// After the prefix, only one to three ASCII digits are accepted: "404" gives 404, while "4040",
// "40x" or an empty remainder give none.
std::optional<long> http_status_of(const lib::Error& error) {
  std::string_view m = error.message;
  if (!m.starts_with(kStatusErrorPrefix)) return std::nullopt;
  m.remove_prefix(kStatusErrorPrefix.size());
  if (m.empty() || m.size() > 3) return std::nullopt;
  long status = 0;
  for (const char c : m) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace quorvane::remote
