#include "api_http/relay_ingress.h"

#include <fmt/format.h>

#include <algorithm>

#include "api_http/raw_format.h"
#include "api_http/request_credential.h"
#include "lib/text.h"

namespace quorvane::api_http {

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
  if (const auto bearer = last_bearer(headers, false)) return std::string(*bearer);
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

std::string relay_forward_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  return std::string(target.substr(std::min(kRelayMount.size(), target.size())));
}

bool relay_path_has_dot_segment(std::string_view sub_path) {
  // Decoded until nothing changes: a next hop that decodes twice sees what
  // "%252e" hides. Each pass that changes the text shortens it, so this ends.
  std::string path(sub_path);
  for (std::string next = lib::path_bytes(path); next != path; next = lib::path_bytes(path)) path = std::move(next);
  // Some next hops read "\" as "/": no path holding one goes on.
  if (path.find('\\') != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    // Some next hops drop ";" parameters from a segment before resolving
    // it; one that decodes before it parses ends the path at a "?" or "#".
    segment = segment.substr(0, segment.find_first_of(";?#"));
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string relay_dot_segment_log_line(std::string_view method, std::string_view sub_path) {
  return fmt::format("relay: 400 on {} /relay/anthropic{}: path holds a dot segment", method, sub_path);
}

std::string relay_refusal_text(std::string_view hop, std::string_view reason) {
  return fmt::format("relay: unauthorized ({} hop: {})", hop, reason);
}

}  // namespace quorvane::api_http
