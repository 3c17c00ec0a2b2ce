#include "cli/client_api.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "cli/tls_pin.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "remote/curl_tls_policy.h"
#include "remote/remote_request.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kNoTokenPrefix = "no api.token found (tried env vars + ";
constexpr std::string_view kBodyTooLarge = "reply body larger than ";
constexpr const char* kAuthorizationPrefix = "Authorization: Bearer ";
constexpr const char* kContentTypePrefix = "Content-Type: ";
constexpr const char* kNoContentTypeHeader = "Content-Type:";
constexpr const char* kJsonContentType = "application/json";
// Header lines that keep libcurl from adding its own defaults.
constexpr const char* kNoAccept = "Accept:";
constexpr const char* kNoExpect = "Expect:";
constexpr const char* kWebProtocols = "http,https";

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Text of a file holding more than white space, trimmed; else nothing.
std::optional<std::string> trimmed_file_text(const std::filesystem::path& path) {
  auto text = lib::read_utf8_file(path);
  if (!text) return std::nullopt;
  const std::string_view t = lib::trim_ws(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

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
  if (t->limit && t->body.size() + len > *t->limit) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

std::vector<std::filesystem::path> api_token_candidates() {
  return {std::filesystem::path(kServiceTokenCandidate1), std::filesystem::path(kServiceTokenCandidate2),
          lib::state_dir() / lib::kProductDirName / kApiTokenFile};
}

lib::Result<LocalApi> discover_local_api_from(const EnvLookup& env,
                                              const std::vector<std::filesystem::path>& candidates) {
  auto url = env(kApiUrlEnv);
  auto token = env(kApiTokenEnv);
  if (url && token && lib::is_valid_utf8(*url) && lib::is_valid_utf8(*token)) {
    return LocalApi{std::move(*url), std::move(*token)};
  }
  std::string tried;
  for (const auto& candidate : candidates) {
    if (!tried.empty()) tried += ", ";
    tried += candidate.string();
    auto found = trimmed_file_text(candidate);
    if (!found) continue;
    auto base = trimmed_file_text(candidate.parent_path() / kApiUrlFile);
    return LocalApi{base ? std::move(*base) : std::string(kDefaultApiUrl), std::move(*found)};
  }
  std::string msg(kNoTokenPrefix);
  msg += tried;
  msg += ')';
  return lib::Error(std::move(msg));
}

lib::Result<LocalApi> discover_local_api() {
  return discover_local_api_from(process_env, api_token_candidates());
}

ApiRequest::ApiRequest(std::string method, std::string url, std::vector<std::string> headers)
    : method_(std::move(method)), url_(std::move(url)), headers_(std::move(headers)) {}

ApiRequest& ApiRequest::max_body(std::size_t bytes) {
  max_body_ = bytes;
  return *this;
}

ApiRequest& ApiRequest::pin_certificate(std::string_view sha256_hex, std::optional<std::string_view> label) {
  pin_ = normalize_fingerprint(sha256_hex);
  pin_as_stored_ = std::string(sha256_hex);
  if (label) pin_label_ = std::string(*label);
  return *this;
}

ApiRequest& ApiRequest::timeout_ms(long ms) {
  timeout_ms_ = ms;
  return *this;
}

bool is_body_too_large(const lib::Error& error) { return error.message.starts_with(kBodyTooLarge); }

lib::Result<ApiReply> ApiRequest::send(std::string_view body) const { return perform(body, true); }

lib::Status ApiRequest::send_discarding(std::string_view body) const {
  auto r = perform(body, false);
  if (!r) return r.error();
  return lib::Status::Ok();
}

lib::Result<ApiReply> ApiRequest::perform(std::string_view body, bool keep_body) const {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return lib::Error("could not create an HTTP client");
  CURL* c = h.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& line : headers_) add_header(line.c_str());
  add_header(kNoAccept);
  add_header(kNoExpect);

  Transfer t;
  t.keep_body = keep_body;
  t.limit = max_body_;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kWebProtocols);
  // Checked inside the handshake; a mismatch is noted for the error text.
  remote::PinCheck pin_check;
  if (pin_) remote::apply_tls_policy(c, url_, *pin_, pin_check);
  // A null field pointer would make libcurl read the body from stdin.
  const char* body_bytes = body.data() != nullptr ? body.data() : "";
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
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_on_purpose)) {
    if (pin_check.mismatch && pin_label_) {
      return lib::Error(remote::pin_mismatch_message(*pin_label_, pin_as_stored_, pin_check.live));
    }
    if (t.over_limit) return lib::Error(std::string(kBodyTooLarge) + std::to_string(*max_body_) + " bytes");
    return lib::Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (status >= 400 && status <= 599) return lib::Error(std::string(kHttpStatusPrefix) + std::to_string(status));
  ApiReply reply;
  reply.status = status;
  reply.body = std::move(t.body);
  return reply;
}

ApiRequest api_request(const LocalApi& api, std::string_view method, std::string_view path,
                       std::optional<std::string_view> content_type) {
  std::vector<std::string> headers;
  headers.push_back(kAuthorizationPrefix + api.token);
  if (content_type) headers.push_back(kContentTypePrefix + std::string(*content_type));
  std::string url = api.base_url;
  url += path;
  return ApiRequest(std::string(method), std::move(url), std::move(headers));
}

ApiRequest api_post_bare(const LocalApi& api, std::string_view path) {
  // A header name with nothing after its colon removes libcurl's default.
  return ApiRequest("POST", api.base_url + std::string(path),
                    {kAuthorizationPrefix + api.token, kNoContentTypeHeader});
}

ApiRequest api_get(const LocalApi& api, std::string_view path) { return api_request(api, "GET", path); }

std::optional<long> failed_http_status(const lib::Error& error) {
  const std::string_view m = error.message;
  if (!m.starts_with(kHttpStatusPrefix)) return std::nullopt;
  const std::string_view digits = m.substr(kHttpStatusPrefix.size());
  if (digits.size() != 3) return std::nullopt;
  long status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

ApiRequest api_post_json_request(const LocalApi& api, std::string_view path) {
  return api_request(api, "POST", path, kJsonContentType);
}

lib::Status api_post_json(const LocalApi& api, std::string_view path, std::string_view body) {
  auto st = api_post_json_request(api, path).send_discarding(body);
  if (st) return st;
  std::string msg = "POST ";
  msg += path;
  msg += ": ";
  msg += st.error().message;
  return lib::Error(std::move(msg));
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string tab_index_path(std::uint64_t index) { return "/tabs/" + std::to_string(index); }

std::string tab_id_path(std::string_view id) { return "/tabs/by-id/" + path_segment(id); }

std::optional<long> http_status_of(const lib::Error& error) {
  std::string_view m = error.message;
  if (!m.starts_with(kHttpStatusPrefix)) return std::nullopt;
  m.remove_prefix(kHttpStatusPrefix.size());
  if (m.empty() || m.size() > 3) return std::nullopt;
  long status = 0;
  for (const char c : m) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace quorvane::cli
