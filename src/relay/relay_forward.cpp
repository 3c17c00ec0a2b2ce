#include "relay/relay_forward.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/text.h"
#include "remote/curl_handle.h"
#include "remote/curl_header.h"
#include "remote/curl_tls_policy.h"
#include "remote/remote_request.h"

namespace quorvane::relay {
namespace {

constexpr const char* kAllowedProtocols = "http,https";
// Keeps libcurl from sending its own "Expect: 100-continue".
constexpr const char* kNoExpect = "Expect:";
constexpr std::string_view kRelayMount = "/relay/anthropic";

// One transfer's view of the reply: the head goes out once, at the end of
// the final (non-1xx) header block, so an empty body still gets its head.
struct Transfer {
  CURL* handle = nullptr;
  api_http::RelayReplySink* sink = nullptr;
  std::optional<std::string> content_type;
  bool head_sent = false;
  bool receiver_gone = false;

  void send_head() {
    if (head_sent) return;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    head_sent = true;
    sink->head(static_cast<std::uint16_t>(status), content_type);
  }
};

bool visible_ascii_or_tab(std::string_view s) {
  for (const unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->content_type.reset();
    return len;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->send_head();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  if (!lib::ascii_iequals(line.substr(0, colon), "content-type")) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (visible_ascii_or_tab(value)) {
    t->content_type = std::string(value);
  } else {
    t->content_type.reset();
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->send_head();
  for (std::size_t off = 0; off < len; off += kRelayChunkBytes) {
    const std::size_t piece = std::min(kRelayChunkBytes, len - off);
    if (!t->sink->chunk(std::string(data + off, piece))) {
      t->receiver_gone = true;
      return 0;  // aborts the transfer
    }
  }
  return len;
}

// Also called while the upstream is silent: a client that went away frees
// its forwarder without waiting for the next byte.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->receiver_gone || t->sink->receiver_gone()) {
    t->receiver_gone = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string no_relay_token_message(std::string_view url) {
  return fmt::format(
      "no relay token for {} \xE2\x80\x94 run `quorvane relay token` there, then                      `remote add "
      "\xE2\x80\xA6 --relay-token <it>` here",
      url);
}

void forward_to(const std::optional<lib::RelayTarget>& target, const api_http::RelayForwardRequest& request,
                api_http::RelayReplySink& sink) {
  // The client left while this job waited for a worker.
  if (sink.receiver_gone()) return;
  if (request.egress_role) {
    sink.fail(std::string(kEgressRoleMessage));
    return;
  }
  if (!target) {
    sink.fail(std::string(kNotConfiguredMessage));
    return;
  }
  if (target->relay_token.empty()) {
    sink.fail(no_relay_token_message(target->url));
    return;
  }

  remote::init_curl_once();
  remote::CurlHandle handle(curl_easy_init());
  if (!handle) {
    sink.fail(std::string(kUpstreamPrefix) + "could not create an HTTP client");
    return;
  }
  CURL* c = handle.get();

  remote::CurlSlist list;
  auto add_header = [&](const std::string& line) { remote::append_header(list, line.c_str()); };
  // Values go as given, also when empty (an empty content type, an
  // access-gateway secret stored empty).
  add_header(remote::curl_header_line("Content-Type", request.content_type));
  add_header("Authorization: Bearer " + target->relay_token);
  add_header("Accept: application/json");
  if (!target->cf_access_client_id.empty()) {
    add_header(remote::curl_header_line("CF-Access-Client-Id", target->cf_access_client_id));
    add_header(remote::curl_header_line("CF-Access-Client-Secret", target->cf_access_client_secret));
  }
  add_header(kNoExpect);

  const std::string url = target->url + std::string(kRelayMount) + request.forward_target;
  Transfer t;
  t.handle = c;
  t.sink = &sink;
  remote::PinCheck pin;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  remote::apply_connection_options(c);
  // The path goes out as received: libcurl would otherwise resolve dot
  // segments and leave the relay's route on the next hop. (The ingress
  // refuses such paths; this keeps the two from ever disagreeing.)
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kRelayConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kRelayChunkBytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kRelayUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  remote::apply_tls_policy(c, target->url, target->cert_sha256, pin);
  if (request.is_post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.receiver_gone) return;
  if (t.head_sent) {
    // A body the upstream cut short reaches the client as cut, never as a
    // complete reply.
    if (rc != CURLE_OK) sink.cut();
    return;
  }
  if (pin.mismatch) {
    sink.fail(std::string(kUpstreamPrefix) + remote::pin_mismatch_message(target->label, target->cert_sha256, pin.live));
    return;
  }
  if (rc != CURLE_OK) {
    sink.fail(std::string(kUpstreamPrefix) + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)));
    return;
  }
  t.send_head();
}

void relay_forward(api_http::RelayForwardRequest request, api_http::RelayReplySink& sink) {
  forward_to(lib::relay_config_snapshot(), request, sink);
}

}  // namespace quorvane::relay
