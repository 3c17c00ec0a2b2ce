/*
 * Makes the API's token decisions as plain functions over strings. Master and peer tokens are
 * compared in constant time, a fixed set of methods and paths limits what a peer token opens, and
 * a tab's share tokens are split into read/write and read-only.
 */
#include "api/auth.h"

#include "api/text_util.h"

namespace quorvane::api {
namespace {

constexpr std::string_view kTabsPrefix = "/tabs/";

// An empty stored token is treated like an absent one, so an empty presented token never matches
// it.
bool token_equals(const std::optional<std::string>& stored, std::string_view token) {
  if (!stored || stored->empty()) {
    // Keep the work the same whether or not the tab has this token.
    (void)constant_time_equal(token, token);
    return false;
  }
  return constant_time_equal(*stored, token);
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// An empty live token refuses every request, including one that presents an empty token.
bool master_token_matches(std::string_view live, const std::optional<std::string>& presented) {
  if (live.empty() || !presented) return false;
  return constant_time_equal(live, *presented);
}

bool check_remote_token(std::string_view token, std::string_view peer_token) {
  if (peer_token.empty()) return false;
  return constant_time_equal(token, peer_token);
}

// Example: DELETE /tabs/a is open (no further slash), GET /tabs/a/outbox/x.txt is open, and POST
// /tabs/a/output is not; `path` must already be normalised.
bool is_peer_token_path(std::string_view method, std::string_view path) {
  if (path == "/tabs") return method == "GET" || method == "POST";
  if (path == "/blackboard") return method == "GET" || method == "POST";
  if (!starts_with(path, kTabsPrefix)) return false;
  const std::string_view rest = path.substr(kTabsPrefix.size());
  if (rest.find('/') == std::string_view::npos) return method == "DELETE";
  // Box file paths are checked before the last segment, so /tabs/a/inbox/input is GET-only.
  if (rest.find("/outbox/") != std::string_view::npos || rest.find("/inbox/") != std::string_view::npos) {
    return method == "GET";
  }
  const std::string_view last = last_segment(path);
  if (last == "inbox" || last == "output" || last == "stream" || last == "outbox") return method == "GET";
  if (last == "input" || last == "files" || last == "activate" || last == "rename") return method == "POST";
  return false;
}

bool is_share_surface(std::string_view surface) {
  return surface == "view" || surface == "input" || surface == "files" || surface == "inbox" ||
         surface == "output" || surface == "stream" || surface == "outbox";
}

ShareTokenCheck check_share_token(std::string_view token, std::string_view surface, std::string_view method,
                                  const ShareTokens& tokens) {
  // input, inbox and a POST to files need the rw token. A ro token there gives ReadOnlyRefused
  // rather than NoMatch, and either token opens the other surfaces.
  const bool rw_match = token_equals(tokens.rw, token);
  const bool ro_match = token_equals(tokens.ro, token);
  const bool write_surface = surface == "input" || surface == "inbox" || (surface == "files" && method == "POST");
  if (write_surface) {
    if (rw_match) return ShareTokenCheck::Allowed;
    if (ro_match) return ShareTokenCheck::ReadOnlyRefused;
    return ShareTokenCheck::NoMatch;
  }
  return (rw_match || ro_match) ? ShareTokenCheck::Allowed : ShareTokenCheck::NoMatch;
}

}  // namespace quorvane::api
