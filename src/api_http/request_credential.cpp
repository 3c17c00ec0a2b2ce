/*
 * Takes the one token a request head presents, from a bearer authorization value or a "token="
 * query piece, with its own order on terminal stream paths. Everything else works from that single
 * reading: presented_token views it, hand_on_credential rewrites the authorization headers to
 * match it, and claimed_credential and answered_credential class it for the reply budget.
 */
#include "api_http/request_credential.h"

#include <algorithm>
#include <optional>

#include "api_http/raw_format.h"
#include "api_http/relay_ingress.h"
#include "api_http/ws_path.h"
#include "lib/text.h"

namespace quorvane::api_http {
namespace {

constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kTokenKey = "token=";

// The value of the first "token=" piece of the target's query, as sent;
// none without one (or without a query part).
std::optional<std::string_view> query_token(std::string_view target) {
  // Example: for "/a?x=1&token=abc&token=d" the pieces are "x=1" and then "token=abc", so "abc"
  // comes back as sent. A piece "tokens=1" does not match, because all six bytes "token=" are
  // compared.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.substr(0, kTokenKey.size()) == kTokenKey) return piece.substr(kTokenKey.size());
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// A terminal stream's upgrade looks at the query first, and at nothing
// without one.
std::optional<PresentedToken> stream_credential(std::string_view target, const HeaderList& headers) {
  // A stream path without '?' gets no token even when it has a bearer header. With a query, a
  // percent-decoded "token" value wins over an exact-case "Bearer " header.
  if (target.find('?') == std::string_view::npos) return std::nullopt;
  if (const auto token = query_token(target)) return PresentedToken{lib::query_value_bytes(*token), false};
  if (const auto bearer = last_bearer(headers, false)) return PresentedToken{std::string(*bearer), true};
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> last_bearer(const HeaderList& headers, bool any_case) {
  std::optional<std::string_view> found;
  for (const auto& [name, value] : headers) {
    // Names must equal the lower-case "authorization" exactly. A value rejected by
    // is_visible_ascii is skipped, so it neither counts nor replaces an earlier good one.
    if (name != kAuthorization || value.size() < kBearer.size() || !is_visible_ascii(value)) continue;
    const std::string_view scheme = std::string_view(value).substr(0, kBearer.size());
    if (any_case ? lib::ascii_iequals(scheme, kBearer) : scheme == kBearer) {
      found = std::string_view(value).substr(kBearer.size());
    }
  }
  return found;
}

std::optional<PresentedToken> read_credential(std::string_view target, const HeaderList& headers) {
  if (parse_ws_path(request_path(target))) return stream_credential(target, headers);
  // On other paths the header wins over the query, and its rest is trimmed of optional whitespace.
  // The query value is kept as sent, so an empty "token=" still yields a reading.
  if (const auto bearer = last_bearer(headers, true)) return PresentedToken{std::string(lib::trim_ows(*bearer)), true};
  if (const auto token = query_token(target)) return PresentedToken{std::string(*token), false};
  return std::nullopt;
}

std::optional<std::string_view> presented_token(const FrontRequest& request) {
  if (!request.presented) return std::nullopt;
  return std::string_view(request.presented->token);
}

void hand_on_credential(FrontRequest& request) {
  HeaderList& headers = request.headers;
  auto first = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == kAuthorization; });
  if (first == headers.end()) return;
  // The first authorization header's place is kept as an index because erase_if invalidates
  // iterators; the single rewritten value goes back there.
  const auto at = first - headers.begin();
  std::erase_if(headers, [](const auto& h) { return h.first == kAuthorization; });
  if (request.presented && request.presented->from_header) {
    headers.emplace(headers.begin() + at, std::string(kAuthorization),
                    std::string(kBearer).append(request.presented->token));
  }
}

CredentialClass claimed_credential(const FrontRequest& request, const std::function<std::string()>& master_token) {
  const std::optional<std::string_view> token = presented_token(request);
  if (!token || token->empty()) return CredentialClass::None;
  // The master token is fetched only here, after a non-empty token was found. An empty or absent
  // master matches nothing, so every token then counts as ReadOnly.
  const std::string master = master_token ? master_token() : std::string();
  if (!master.empty() && lib::constant_time_equal(*token, master)) return CredentialClass::Full;
  return CredentialClass::ReadOnly;
}

CredentialClass answered_credential(CredentialClass claimed, std::uint16_t status) {
  return status == 401 ? CredentialClass::None : claimed;
}

}  // namespace quorvane::api_http
