/*
 * Finds the running daemon's base URL and master token, and builds the bearer-header requests that
 * client commands send. Discovery takes the QUORVANE_API_URL and QUORVANE_API_TOKEN pair when both
 * are usable. Otherwise it walks the token-file candidates in order and uses the api.url beside
 * the first non-blank token. `local_api_dir_from` follows the same order to name a directory. The
 * `_from` forms take the environment lookup and the candidates as parameters, and the plain forms
 * pass `getenv` and `api_token_candidates()`.
 */
#include "cli/client_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/file_io.h"
#include "lib/path_segment.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "remote/curl_tls_policy.h"
#include "remote/remote_request.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kNoTokenPrefix = "no api.token found (tried env vars + ";
constexpr const char* kJsonContentType = "application/json";

// An unset variable gives nothing, while a variable set to an empty value gives an empty string.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Text of a small regular file holding more than white space, trimmed;
// else nothing.
std::optional<std::string> trimmed_file_text(const std::filesystem::path& path) {
  auto text = lib::read_small_utf8_file(path);
  // Whenever the small-file reader returns nothing, the candidate counts as absent.
  if (!text) return std::nullopt;
  const std::string_view t = lib::trim_ws(*text);
  // A file holding only white space is treated like a missing one, so discovery moves on to the
  // next candidate.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct TokenFile {
  std::filesystem::path path;
  std::string token;
};

// The first candidate holding more than white space; `tried` gets every
// candidate looked at, joined by ", ".
std::optional<TokenFile> first_token_file(const std::vector<std::filesystem::path>& candidates, std::string& tried) {
  for (const auto& candidate : candidates) {
    // Each candidate is recorded before it is read. On failure the list therefore names every
    // candidate, and on success it stops at the one found.
    if (!tried.empty()) tried += ", ";
    tried += candidate.string();
    if (auto found = trimmed_file_text(candidate)) return TokenFile{candidate, std::move(*found)};
  }
  return std::nullopt;
}

bool env_pair_usable(const std::optional<std::string>& url, const std::optional<std::string>& token) {
  // Both variables must be present and valid UTF-8. If the token is missing, a set URL is ignored
  // too and discovery falls back to the files.
  return url && token && lib::is_valid_utf8(*url) && lib::is_valid_utf8(*token);
}

}  // namespace

std::vector<std::filesystem::path> api_token_candidates() {
  // The third candidate is built from the state directory at call time, after the two fixed
  // service paths.
  return {std::filesystem::path(kServiceTokenCandidate1), std::filesystem::path(kServiceTokenCandidate2),
          lib::state_dir() / lib::kProductDirName / kApiTokenFile};
}

lib::Result<LocalApi> discover_local_api_from(const EnvLookup& env,
                                              const std::vector<std::filesystem::path>& candidates) {
  auto url = env(kApiUrlEnv);
  auto token = env(kApiTokenEnv);
  // The environment pair wins even when token files exist.
  if (env_pair_usable(url, token)) return LocalApi{std::move(*url), std::move(*token)};
  std::string tried;
  if (auto found = first_token_file(candidates, tried)) {
    // api.url is looked for beside the token file that was actually found, not beside the first
    // candidate. A missing or blank api.url gives `kDefaultApiUrl`.
    auto base = trimmed_file_text(found->path.parent_path() / kApiUrlFile);
    return LocalApi{base ? std::move(*base) : std::string(kDefaultApiUrl), std::move(found->token)};
  }
  // For example, with candidates /a and /b the message reads "no api.token found (tried env vars +
  // /a, /b)".
  std::string msg(kNoTokenPrefix);
  msg += tried;
  msg += ')';
  return lib::Error(std::move(msg));
}

lib::Result<LocalApi> discover_local_api() {
  return discover_local_api_from(process_env, api_token_candidates());
}

std::optional<std::filesystem::path> local_api_dir_from(const EnvLookup& env,
                                                        const std::vector<std::filesystem::path>& candidates,
                                                        const std::filesystem::path& own_dir) {
  // With a usable environment pair the candidates are never read, and `own_dir` is returned as it
  // is.
  if (env_pair_usable(env(kApiUrlEnv), env(kApiTokenEnv))) return own_dir;
  std::string tried;
  // The list of tried paths is built only because the shared helper needs it, and it is then
  // dropped.
  if (auto found = first_token_file(candidates, tried)) return found->path.parent_path();
  return std::nullopt;
}

std::optional<std::filesystem::path> local_api_dir() {
  return local_api_dir_from(process_env, api_token_candidates(), lib::state_dir() / lib::kProductDirName);
}

ApiRequest api_request(const LocalApi& api, std::string_view method, std::string_view path,
                       std::optional<std::string_view> content_type) {
  return quorvane::remote::bearer_request(api.base_url, api.token, method, path, content_type);
}

ApiRequest api_post_bare(const LocalApi& api, std::string_view path) {
  return quorvane::remote::bearer_post_bare(api.base_url, api.token, path);
}

ApiRequest api_get(const LocalApi& api, std::string_view path) { return api_request(api, "GET", path); }

std::optional<long> failed_http_status(const lib::Error& error) {
  const std::string_view m = error.message;
  // Only errors whose text starts with the status prefix came from a reply status. Transport and
  // timeout errors fall out here.
  if (!m.starts_with(kHttpStatusPrefix)) return std::nullopt;
  const std::string_view digits = m.substr(kHttpStatusPrefix.size());
  // Exactly three characters must follow the prefix. The prefix followed by "404" gives 404, while
  // "4040" or "40" give nothing.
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

// On success the status is passed back unchanged. On failure the message is wrapped, for example
// "POST /tabs: " followed by the request's own error text.
lib::Status api_post_json(const LocalApi& api, std::string_view path, std::string_view body) {
  auto st = api_post_json_request(api, path).send_discarding(body);
  if (st) return st;
  std::string msg = "POST ";
  msg += path;
  msg += ": ";
  msg += st.error().message;
  return lib::Error(std::move(msg));
}

// The index is written in decimal, so 3 becomes "/tabs/3".
std::string tab_index_path(std::uint64_t index) { return "/tabs/" + std::to_string(index); }

// The id is encoded as a single path segment, so it cannot add path levels of its own.
std::string tab_id_path(std::string_view id) { return "/tabs/by-id/" + lib::encode_path_segment(id); }

}  // namespace quorvane::cli
