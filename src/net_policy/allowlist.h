// A tab's effective egress allowlist, built fresh for every spawn from its
// presets, extra names and extra ranges, and consumed by the firewall rule
// sets and the tab's resolver thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/tab_settings.h"
#include "net_policy/ip_cidr.h"

namespace quorvane::net_policy {

// The upstream model API the coding agents talk to: the claude-code preset.
inline constexpr std::string_view kClaudeCodeHost = "api.anthropic.com";

// The cloudflare preset's ranges, kept as text and parsed like user input.
inline constexpr std::array<std::string_view, 22> kCloudflareRanges = {
    "173.245.48.0/20", "103.21.244.0/22", "103.22.200.0/22", "103.31.4.0/22",   "141.101.64.0/18",
    "108.162.192.0/18", "190.93.240.0/20", "188.114.96.0/20", "197.234.240.0/22", "198.41.128.0/17",
    "162.158.0.0/15",  "104.16.0.0/13",   "104.24.0.0/14",   "172.64.0.0/13",   "131.0.72.0/22",
    "2400:cb00::/32",  "2606:4700::/32",  "2803:f800::/32",  "2405:b500::/32",  "2405:8100::/32",
    "2a06:98c0::/29",  "2c0f:f248::/32",
};

// `domains` holds normalised names, each once, in first-seen order; `exact`
// says per name whether it may be resolved: the bare name was listed and it
// is a valid host name. A name that is not exact keeps the tab restricted
// but never reaches a DNS query or a firewall script. `cidrs` keeps
// insertion order and duplicates.
struct NetAllowlist {
  std::vector<std::string> domains;
  std::vector<bool> exact;
  std::vector<IpCidr> cidrs;
};

// Dot-separated labels of 1 to 63 bytes from [A-Za-z0-9_-].
bool valid_domain_name(std::string_view name);

// Normalises one domain text (white space trimmed, trailing dots removed,
// ASCII lower-cased, a leading "*." marking a name that is not exact) and
// merges it: a name already present becomes exact when either entry is.
// Texts that leave nothing, or only "*.", are dropped.
void allowlist_push_domain(NetAllowlist& allow, std::string_view text);

// Presets in order (each application counts), then the extra names, then
// the extra ranges; range texts that do not parse are skipped.
NetAllowlist build_effective_allowlist(const std::vector<model::NetPreset>& presets,
                                       const std::vector<std::string>& domains,
                                       const std::vector<std::string>& cidrs);

// Copies of the exact names, in list order: what the resolver resolves.
std::vector<std::string> allowlist_domains_snapshot(const NetAllowlist& allow);

// The preset named exactly "claude-code" or "cloudflare"; none otherwise.
std::optional<model::NetPreset> preset_from_text(std::string_view text);

}  // namespace quorvane::net_policy
