// The local daemon's API as a client command sees it: where it listens and
// which master token it wants (found anew by every command, never cached),
// and the request builders every client command sends through. The request
// itself (remote::ApiRequest: fresh client, 3 s limit, bearer header, no
// proxy, "http status: {}" for 400-599) is shared with the fleet exchanges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "remote/api_request.h"
#include "remote/remote_request.h"

namespace quorvane::cli {

// Base URL (scheme, host, port, no trailing path) and master token.
struct LocalApi {
  std::string base_url;
  std::string token;
};

inline constexpr std::string_view kDefaultApiUrl = "http://127.0.0.1:7890";
// The plain listener's bind address when preferences name none.
inline constexpr std::string_view kDefaultApiAddr = "127.0.0.1:7890";
inline constexpr const char* kApiUrlEnv = "QUORVANE_API_URL";
inline constexpr const char* kApiTokenEnv = "QUORVANE_API_TOKEN";
inline constexpr std::string_view kApiTokenFile = "api.token";
inline constexpr std::string_view kApiUrlFile = "api.url";
// Token files of a daemon running as the system service, tried first.
inline constexpr std::string_view kServiceTokenCandidate1 = "/var/lib/quorvane/.local/state/quorvane/api.token";
inline constexpr std::string_view kServiceTokenCandidate2 = "/var/lib/quorvane/api.token";

// The failure text of an error status: this prefix and the status.
inline constexpr std::string_view kHttpStatusPrefix = quorvane::remote::kStatusErrorPrefix;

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

// The directory of the running daemon's files that discovery would read:
// the token file's, where api.url and api.listen lie beside it. With the
// environment pair (a tab's program) the files are not named, and `own_dir`
// (the calling user's <state>/quorvane) is where they are looked for.
// Nothing when discovery would find no token.
std::optional<std::filesystem::path> local_api_dir_from(const EnvLookup& env,
                                                        const std::vector<std::filesystem::path>& candidates,
                                                        const std::filesystem::path& own_dir);
std::optional<std::filesystem::path> local_api_dir();

// The shared request (remote/api_request.h) under the names the commands use.
using quorvane::remote::ApiReply;
using quorvane::remote::ApiRequest;
using quorvane::remote::http_status_of;
using quorvane::remote::is_body_too_large;
using quorvane::remote::kNotUtf8Text;
using quorvane::remote::kRequestTimeoutMs;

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

// "/tabs/<index>" and "/tabs/by-id/<id>" (the id one percent-encoded
// segment, lib::encode_path_segment): every request for a tab by its id or
// key is built here.
std::string tab_index_path(std::uint64_t index);
std::string tab_id_path(std::string_view id);

}  // namespace quorvane::cli
