#include "net_policy/allowlist.h"

#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::net_policy {
namespace {

constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::string_view kWildcardPrefix = "*.";

bool label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool valid_domain_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!label_byte(c) || ++label > kMaxLabelBytes) return false;
  }
  return label > 0;
}

void allowlist_push_domain(NetAllowlist& allow, std::string_view text) {
  const std::string valid = lib::is_valid_utf8(text) ? std::string(text) : lib::utf8_lossy(text);
  std::string_view trimmed = lib::trim_ws(valid);
  // "*." names nothing (its dots would otherwise leave a lone "*").
  if (trimmed.starts_with(kWildcardPrefix) && trimmed.find_first_not_of('.', 1) == std::string_view::npos) return;
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return;
  std::string name(trimmed);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool exact = true;
  if (name.size() > 1 && name.starts_with(kWildcardPrefix)) {
    if (name == kWildcardPrefix) return;
    name.erase(0, kWildcardPrefix.size());
    exact = false;
  }
  // A name that is not a plain host name is never resolved nor written into
  // a firewall script; it still marks the tab as restricted.
  if (!valid_domain_name(name)) exact = false;
  for (std::size_t i = 0; i < allow.domains.size(); ++i) {
    if (allow.domains[i] == name) {
      allow.exact[i] = allow.exact[i] || exact;
      return;
    }
  }
  allow.domains.push_back(std::move(name));
  allow.exact.push_back(exact);
}

NetAllowlist build_effective_allowlist(const std::vector<model::NetPreset>& presets,
                                       const std::vector<std::string>& domains,
                                       const std::vector<std::string>& cidrs) {
  NetAllowlist out;
  for (const model::NetPreset preset : presets) {
    switch (preset) {
      case model::NetPreset::kClaudeCode:
        allowlist_push_domain(out, kClaudeCodeHost);
        break;
      case model::NetPreset::kCloudflare:
        for (const std::string_view range : kCloudflareRanges) {
          if (auto c = parse_cidr(range)) out.cidrs.push_back(*c);
        }
        break;
    }
  }
  for (const std::string& d : domains) allowlist_push_domain(out, d);
  for (const std::string& text : cidrs) {
    if (auto c = parse_cidr(text)) out.cidrs.push_back(*c);
  }
  return out;
}

std::vector<std::string> allowlist_domains_snapshot(const NetAllowlist& allow) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < allow.domains.size(); ++i) {
    if (allow.exact[i]) out.push_back(allow.domains[i]);
  }
  return out;
}

std::optional<model::NetPreset> preset_from_text(std::string_view text) {
  if (text == model::net_preset_word(model::NetPreset::kClaudeCode)) return model::NetPreset::kClaudeCode;
  if (text == model::net_preset_word(model::NetPreset::kCloudflare)) return model::NetPreset::kCloudflare;
  return std::nullopt;
}

}  // namespace quorvane::net_policy
