// One IPv4 or IPv6 address range, and the one parser of range texts that the
// allowlists, the net-allow route and the net-default command share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::net_policy {

enum class IpFamily { kV4, kV6 };

// An address range with every bit after the prefix cleared. An IPv4
// address uses the first 4 bytes of `addr` (network order); the rest are 0.
struct IpCidr {
  IpFamily family = IpFamily::kV4;
  std::uint8_t prefix = 0;  // at most 32 (IPv4) or 128 (IPv6)
  std::array<std::uint8_t, 16> addr{};

  friend bool operator==(const IpCidr&, const IpCidr&) = default;
};

// "address[/prefix]": the address as a whole an IPv4 dotted-decimal address
// or, failing that, an IPv6 address in its standard text form (no zone);
// the prefix decimal digits with an optional leading "+" (leading zeros
// allowed), at most the family's width; none means the full width. No white
// space is removed. None for any other text.
std::optional<IpCidr> parse_cidr(std::string_view text);

// The address alone in its standard text form (IPv4 dotted decimal; IPv6
// lower case with the longest run of zero groups shortened to "::").
std::string address_text(const IpCidr& cidr);

}  // namespace quorvane::net_policy
