/*
 * Parses, checks and formats listen addresses and turns a bound host into the host part of a URL.
 * reads_as_listen_address builds on split_host_port and accepts only what listen_address_text
 * writes. url_host brackets IPv6 hosts and hands unspecified addresses to a caller-given fallback,
 * which local_api_url sets to loopback.
 */
#include "lib/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "lib/outbound_ip.h"

namespace quorvane::lib {
namespace {

// A literal "%" in a URL host must be percent-encoded, so the zone separator is written as "%25".
constexpr std::string_view kZoneInUrl = "%25";

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  // Splitting at the last colon keeps an unbracketed IPv6 host whole; "[::1]:80" gives host "::1"
  // and port "80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, text.substr(colon + 1)};
}

std::string url_host(std::string_view host, const std::function<std::string()>& all_interfaces) {
  const std::string text(host);
  if (in_addr v4{}; ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return v4.s_addr == htonl(INADDR_ANY) ? all_interfaces() : text;
  }
  // inet_pton takes no zone, so the part from "%" on is cut off for parsing and added back
  // afterwards.
  const std::size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  if (in6_addr v6{}; ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return all_interfaces();
    std::string out = "[" + address;
    if (percent != std::string::npos) out += std::string(kZoneInUrl) + text.substr(percent + 1);
    return out + "]";
  }
  return text;
}

std::string local_api_url(std::string_view host, std::uint16_t port) {
  // A listener on all interfaces (0.0.0.0, and :: which takes IPv4 too)
  // answers on loopback's 127.0.0.1.
  const auto loopback = [] { return std::string(kLoopbackIpText); };
  return fmt::format("http://{}:{}", host.empty() ? loopback() : url_host(host, loopback), port);
}

bool reads_as_listen_address(std::string_view text) {
  const auto split = split_host_port(text);
  // Refusing a leading zero and more than five digits excludes port 0, keeps the single form
  // listen_address_text writes, and keeps the sum below far from overflow.
  if (!split || split->port.empty() || split->port.size() > 5 || split->port.front() == '0') return false;
  unsigned port = 0;
  for (const char c : split->port) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return false;
  const std::string host(split->host);
  // The host had brackets exactly when host, brackets, colon and port add up to the whole text:
  // "[::1]:80" is 3 + 2 + 1 + 2 = 8.
  const bool bracketed = split->host.size() + 2 + 1 + split->port.size() == text.size();
  if (!bracketed) {
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  }
  const std::string address = host.substr(0, host.find('%'));
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

std::string listen_address_text(std::string_view ip, std::uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace quorvane::lib
