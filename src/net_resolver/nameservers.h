// The host's resolver addresses from resolv.conf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::net_resolver {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
// Used when the host lists no resolver.
inline constexpr std::string_view kPublicResolver = "1.1.1.1";

// The addresses of resolv.conf's "nameserver" lines (in the first column;
// the rest trimmed, a "%zone" suffix dropped, the whole remainder one IPv4
// or IPv6 address), in file order, in standard text form. Never empty: an
// unreadable file or one without such a line gives 1.1.1.1.
std::vector<std::string> nameservers_from_text(std::string_view text);
std::vector<std::string> host_nameservers(const std::string& path = std::string(kResolvConfPath));

}  // namespace quorvane::net_resolver
