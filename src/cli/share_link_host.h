// The host a share link names: an address where the plain listener answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::cli {

// The link's host for the plain listener's bind address text `api_addr`
// ("host:port", the host optionally in brackets, as the listener reads it:
// the host is everything before the last ":").
//   - an IP address on all interfaces (0.0.0.0, ::): `outbound()`, this
//     host's address for outbound traffic;
//   - any other IP address (a loopback address included): that address,
//     an IPv6 one in brackets, its zone written "%25zone";
//   - a host name: the name as it is (the listener bound what it resolves to);
//   - a text without a usable host: `outbound()`.
std::string share_link_host(std::string_view api_addr, const std::function<std::string()>& outbound);

// share_link_host over the preferences' `api_addr` (cli::kDefaultApiAddr when
// unset) and lib::outbound_ip.
std::string share_link_host_from_preferences();

}  // namespace quorvane::cli
