#include "net_policy/ip_cidr.h"

#include <arpa/inet.h>

#include <cstring>

namespace quorvane::net_policy {
namespace {

constexpr unsigned kMaxPrefixText = 255;  // the prefix text reads as one byte

// Digits with an optional leading "+", at most 255; leading zeros allowed.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPrefixText) return std::nullopt;
  }
  return value;
}

void clear_host_bits(IpCidr& cidr) {
  const unsigned width = cidr.family == IpFamily::kV4 ? 32 : 128;
  for (unsigned bit = cidr.prefix; bit < width; ++bit) {
    cidr.addr[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

}  // namespace

std::optional<IpCidr> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  IpCidr out;
  unsigned width = 0;
  if (::inet_pton(AF_INET, address.c_str(), out.addr.data()) == 1) {
    out.family = IpFamily::kV4;
    width = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), out.addr.data()) == 1) {
    out.family = IpFamily::kV6;
    width = 128;
  } else {
    return std::nullopt;
  }
  // An address text with a NUL inside would have been cut short above.
  if (address.find('\0') != std::string::npos) return std::nullopt;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const std::optional<unsigned> p = parse_prefix(text.substr(slash + 1));
    if (!p || *p > width) return std::nullopt;
    prefix = *p;
  }
  out.prefix = static_cast<std::uint8_t>(prefix);
  clear_host_bits(out);
  return out;
}

std::string address_text(const IpCidr& cidr) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = cidr.family == IpFamily::kV4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, cidr.addr.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace quorvane::net_policy
