#include "api_http/relay_ingress.h"

#include <fmt/format.h>

#include "api_http/raw_format.h"
#include "lib/text.h"

namespace quorvane::api_http {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

bool is_relay_path(std::string_view path) {
  return path.size() >= kRelayPathPrefix.size() && path.substr(0, kRelayPathPrefix.size()) == kRelayPathPrefix;
}

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

std::string presented_relay_credential(const HeaderList& headers) {
  if (const auto* key = find_header(headers, "x-api-key"); key && is_visible_ascii(*key)) return *key;
  if (const auto* auth = find_header(headers, "authorization");
      auth && is_visible_ascii(*auth) && auth->size() >= kBearerPrefix.size() &&
      std::string_view(*auth).substr(0, kBearerPrefix.size()) == kBearerPrefix) {
    return auth->substr(kBearerPrefix.size());
  }
  return {};
}

std::optional<std::string_view> relay_refusal_reason(std::string_view presented, std::string_view relay_token,
                                                     std::string_view master_token) {
  if (constant_time_equal(presented, relay_token)) return std::nullopt;
  if (presented.empty()) return kRelayNoCredential;
  if (!master_token.empty() && constant_time_equal(presented, master_token)) return kRelayMasterPresented;
  return kRelayMismatch;
}

std::string relay_refusal_log_line(std::string_view method, std::string_view sub_path, std::string_view hop,
                                   std::string_view presented, std::string_view reason) {
  return fmt::format("relay: 401 on {} /relay/anthropic{} ({} hop, {} chars presented): {}", method, sub_path, hop,
                     lib::count_chars(presented), reason);
}

std::string relay_refusal_text(std::string_view hop, std::string_view reason) {
  return fmt::format("relay: unauthorized ({} hop: {})", hop, reason);
}

}  // namespace quorvane::api_http
