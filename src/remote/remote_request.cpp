/*
 * Builds and sends HTTP requests to a remote endpoint through libcurl. Each request carries the
 * endpoint's bearer token, an Accept: application/json line, the access-client pair when both
 * parts are set, and the caller's own lines. PinnedClient keeps one easy handle and resets it for
 * each request, then applies the TLS policy. It collects the body up to kMaxReplyBody and the
 * headers of the last response. Pin mismatches, transport failures and statuses of 400 or more are
 * turned into errors; send_pinned is the one-shot form.
 */
#include "remote/remote_request.h"

#include <curl/curl.h>

#include <mutex>

#include "lib/debug_quote.h"
#include "lib/text.h"
#include "model/json_record.h"
#include "remote/cert_fingerprint.h"
#include "remote/curl_handle.h"
#include "remote/curl_tls_policy.h"

namespace quorvane::remote {

namespace {

constexpr std::string_view kBearerPrefix = "Authorization: Bearer ";
constexpr std::string_view kAcceptJson = "Accept: application/json";
constexpr std::string_view kCfIdPrefix = "CF-Access-Client-Id: ";
constexpr std::string_view kCfSecretPrefix = "CF-Access-Client-Secret: ";
constexpr std::string_view kPinMismatchFormat1 = "certificate pin mismatch for ";
constexpr std::string_view kPinMismatchFormat2 = ": pinned ";
constexpr std::string_view kPinMismatchFormat3 = ", live ";
constexpr std::string_view kPinMismatchFormat4 = " \xe2\x80\x94 run `quorvane remote re-pin ";
constexpr std::string_view kPinMismatchFormat5 = "` to accept the new cert";
// Keeps libcurl from sending its own "Expect: 100-continue".
constexpr const char* kNoExpect = "Expect:";
// Transfers are limited to http and https; any other scheme in the URL fails.
constexpr const char* kAllowedProtocols = "http,https";

// The body gathered by on_body, and whether it was cut off at kMaxReplyBody.
struct BodySink {
  std::string body;
  bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t len = size * n;
  // A chunk that would push the total past the limit is refused whole, even if part of it would
  // fit. Returning 0 makes libcurl abort with a write error, and over_limit lets send report the
  // size instead.
  if (sink->body.size() + len > kMaxReplyBody) {
    sink->over_limit = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// Collects the header fields of the last response (a 1xx or a redirect
// response before it starts a new block).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* fields = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A status line starts a new response, so the fields of an earlier interim or redirect response
  // are discarded.
  if (line.starts_with("HTTP/")) {
    fields->clear();
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the block, are skipped.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Field names keep their case; RemoteReply::header compares them ignoring ASCII case.
  fields->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// The `error` member of a JSON reply body, fit for a terminal; empty when
// the body has none.
std::string refusal_reason(std::string_view body) {
  auto doc = model::parse_json_value(body);
  if (!doc || !doc->is_object()) return {};
  const auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return {};
  return lib::escape_controls(lib::truncate_chars(it->get<std::string>(), kMaxRefusalReasonChars));
}

}  // namespace

bool is_https_url(std::string_view url) { return url.starts_with(kHttpsPrefix); }

std::string remote_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::vector<std::string> remote_request_headers(const model::RemoteEndpoint& ep) {
  std::vector<std::string> lines;
  lines.push_back(std::string(kBearerPrefix) + ep.token);
  lines.emplace_back(kAcceptJson);
  // The pair is sent only when both parts are set; if only one is set, neither is sent.
  if (!ep.cf_access_client_id.empty() && !ep.cf_access_client_secret.empty()) {
    lines.push_back(std::string(kCfIdPrefix) + ep.cf_access_client_id);
    lines.push_back(std::string(kCfSecretPrefix) + ep.cf_access_client_secret);
  }
  return lines;
}

// For example, "AB:cd 12" becomes "abcd12". Every other character is kept, so only case and these
// separators are ignored when comparing.
std::string normalize_fingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool pin_matches(std::string_view live, std::string_view pin) {
  return normalize_fingerprint(live) == normalize_fingerprint(pin);
}

std::string pin_mismatch_message(std::string_view label, std::string_view pin, std::string_view live) {
  std::string out(kPinMismatchFormat1);
  out += label;
  out += kPinMismatchFormat2;
  out += pin;
  out += kPinMismatchFormat3;
  out += live;
  out += kPinMismatchFormat4;
  out += label;
  out += kPinMismatchFormat5;
  return out;
}

std::optional<std::string_view> RemoteReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lib::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Endpoint lines come first and the request's own follow, so a request can add lines but cannot
// remove the bearer or Accept lines.
RemoteRequest with_remote_headers(const model::RemoteEndpoint& ep, RemoteRequest request) {
  auto lines = remote_request_headers(ep);
  lines.insert(lines.end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(lines);
  return request;
}

// One endpoint's connection state: the base URL without trailing slashes, an easy handle created
// on first use, and the PinCheck the verify callback writes into. libcurl is given the PinCheck's
// address, which stays fixed inside Impl.
struct PinnedClient::Impl {
  model::RemoteEndpoint endpoint;
  std::string base;
  CurlHandle handle;
  PinCheck pin;
};

PinnedClient::PinnedClient(model::RemoteEndpoint endpoint) : impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->base = remote_base_url(endpoint.url);
  impl_->pin.pin = endpoint.cert_sha256;
  impl_->endpoint = std::move(endpoint);
}

PinnedClient::~PinnedClient() = default;

const model::RemoteEndpoint& PinnedClient::endpoint() const { return impl_->endpoint; }

lib::Result<RemoteReply> PinnedClient::send(const RemoteRequest& request) {
  Impl& s = *impl_;
  // The handle is created on the first send and then kept, so later requests can reuse its
  // connections.
  if (!s.handle) {
    s.handle.reset(curl_easy_init());
    if (!s.handle) return lib::Error("could not create an HTTP client");
  }
  CURL* c = s.handle.get();
  // The reset clears every option of the previous request, so each request sets all of its own
  // options below.
  curl_easy_reset(c);

  CurlSlist list;
  auto add_header = [&](const char* line) { append_header(list, line); };
  for (const auto& line : request.headers) add_header(line.c_str());
  add_header(kNoExpect);

  BodySink sink;
  RemoteReply reply;
  // On failure libcurl writes its detailed message here, and send prefers it over the generic
  // curl_easy_strerror text.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = s.base + request.path;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  apply_connection_options(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  // Keeps libcurl from using signals for its timeouts, which it needs because sends run on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());

  // The verifier writes these only on a mismatch, so they are cleared before each transfer.
  s.pin.mismatch = false;
  s.pin.live.clear();
  apply_tls_policy(c, s.endpoint.url, s.endpoint.cert_sha256, s.pin);

  // libcurl does not copy POSTFIELDS, so the body must stay untouched until perform returns. The
  // explicit size lets the body contain zero bytes.
  const char* body_bytes = request.body.c_str();
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_bytes);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_bytes);
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because a pin mismatch fails the handshake and would otherwise show up only
  // as a generic TLS error.
  if (s.pin.mismatch) {
    return lib::Error(pin_mismatch_message(s.endpoint.label, s.endpoint.cert_sha256, s.pin.live));
  }
  if (rc != CURLE_OK) {
    // A refused chunk surfaces as a write error, and over_limit tells it apart from other write
    // errors.
    if (sink.over_limit) return lib::Error(std::string(kBodyTooLargePrefix) + std::to_string(kMaxReplyBody) + " bytes");
    return lib::Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // For example, status 403 gives kStatusErrorPrefix followed by "403", then the separator and the
  // body's error text when the request asks for it and the body has one.
  if (reply.status >= 400) {
    std::string text = std::string(kStatusErrorPrefix) + std::to_string(reply.status);
    if (request.with_refusal_reason) {
      if (const std::string why = refusal_reason(sink.body); !why.empty()) {
        text.append(kStatusReasonSeparator).append(why);
      }
    }
    return lib::Error(std::move(text));
  }
  // The body is handed over only on success; every failure above returns no reply.
  reply.body = std::move(sink.body);
  return reply;
}

lib::Result<RemoteReply> send_pinned(const model::RemoteEndpoint& endpoint, const RemoteRequest& request) {
  PinnedClient client(endpoint);
  return client.send(request);
}

}  // namespace quorvane::remote
