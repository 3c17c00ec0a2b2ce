// Listen addresses ("host:port" texts and bound endpoints) and the URLs that
// reach them. The plain API listener, the tabs' API variable and the share
// link all name the listener through these, so a client finds it on
// whatever address it was told to bind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::lib {

// <state>/quorvane/api.listen: the address the running plain listener bound
// ("ip:port", an IPv6 address in brackets), written beside api.url once it
// has bound. A link meant for other hosts reads it, because api.url names
// loopback both for a listener on loopback and for one on all interfaces.
inline constexpr std::string_view kListenAddressFile = "api.listen";

struct HostPort {
  std::string_view host;  // brackets of "[v6]" removed
  std::string_view port;
};

// "host:port" split at its last ":" (so "::1:7890" is host "::1"), the
// brackets around an IPv6 host removed; nothing for a text without ":".
std::optional<HostPort> split_host_port(std::string_view text);

// How a URL names `host` (an IP address, an IPv6 one possibly with a
// "%zone", or a host name):
//   - 0.0.0.0 and every form of ::: `all_interfaces()`;
//   - another IPv4 address, or a name: as it is;
//   - another IPv6 address: in brackets, its zone written "%25zone".
std::string url_host(std::string_view host, const std::function<std::string()>& all_interfaces);

// The API URL a client on this host uses for a plain listener bound to
// `host` and `port`: "http://" + url_host(host) + ":" + port, with
// 127.0.0.1 for all interfaces and for an empty host.
std::string local_api_url(std::string_view host, std::uint16_t port);

// "ip:port", or "[ip]:port" for an IPv6 address: the api.listen content.
std::string listen_address_text(std::string_view ip, std::uint16_t port);

// Whether `text` reads as listen_address_text writes it: an IPv4 address,
// or an IPv6 one (with an optional "%zone") in brackets, then ":" and a
// port from 1 to 65535 in decimal. A file that does not is no listener's.
bool reads_as_listen_address(std::string_view text);

}  // namespace quorvane::lib
