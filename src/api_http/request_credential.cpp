#include "api_http/request_credential.h"

#include <optional>

#include "api_http/relay_ingress.h"
#include "lib/text.h"

namespace quorvane::api_http {
namespace {

constexpr std::string_view kBearer = "bearer ";

}  // namespace

std::optional<std::string_view> presented_token(const FrontRequest& request) {
  if (const std::string* auth = find_header(request.headers, "authorization")) {
    const std::string_view v = *auth;
    if (v.size() > kBearer.size() && lib::ascii_iequals(v.substr(0, kBearer.size()), kBearer)) {
      return lib::trim_ows(v.substr(kBearer.size()));
    }
  }
  const std::string_view target = request.target;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  constexpr std::string_view kKey = "token=";
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.size() > kKey.size() && piece.substr(0, kKey.size()) == kKey) return piece.substr(kKey.size());
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

CredentialClass claimed_credential(const FrontRequest& request, const std::function<std::string()>& master_token) {
  const std::optional<std::string_view> token = presented_token(request);
  if (!token || token->empty()) return CredentialClass::None;
  const std::string master = master_token ? master_token() : std::string();
  if (!master.empty() && lib::constant_time_equal(*token, master)) return CredentialClass::Full;
  return CredentialClass::ReadOnly;
}

CredentialClass answered_credential(CredentialClass claimed, std::uint16_t status) {
  return status == 401 ? CredentialClass::None : claimed;
}

}  // namespace quorvane::api_http
