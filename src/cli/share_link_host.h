// The host a share link names: an address where the running plain listener
// answers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cli {

// The link's host for the plain listener's address text `listen_addr`
// ("host:port", the host optionally in brackets, as the listener reads it:
// the host is everything before the last ":").
//   - an IP address on all interfaces (0.0.0.0, ::): `outbound()`, this
//     host's address for outbound traffic;
//   - any other IP address (a loopback address included): that address,
//     an IPv6 one in brackets, its zone written "%25zone";
//   - a host name: the name as it is (the listener bound what it resolves to);
//   - a text without a usable host: `outbound()`.
std::string share_link_host(std::string_view listen_addr, const std::function<std::string()>& outbound);

// The host of a base URL ("http://[::1]:7890/" gives "[::1]"); 127.0.0.1
// when it names none.
std::string base_url_host(std::string_view base_url);

// The link's host for the daemon found at `base_url`: share_link_host over
// the address its running listener bound (api.listen in `dir`, read only
// when it reads as a bound address, lib::reads_as_listen_address, and names
// the base URL's port, so that neither a garbled file, another daemon's file
// nor the saved setting of a listener not yet restarted is followed); else
// the base URL's host, an address the listener answers on.
std::string running_share_link_host(std::string_view base_url, const std::optional<std::filesystem::path>& dir,
                                    const std::function<std::string()>& outbound);

}  // namespace quorvane::cli
