// The local IPv4 address this host uses for outbound traffic.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::lib {

inline constexpr std::string_view kLoopbackIpText = "127.0.0.1";

// This host's address for outbound IPv4 traffic as dotted-quad text: a UDP
// socket connected to a public address (no packet is sent; the kernel only
// picks the route), or "127.0.0.1" on any failure.
std::string outbound_ip();

}  // namespace quorvane::lib
