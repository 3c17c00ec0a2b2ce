// The DNS messages of the tab's resolver: one question per query, and the
// address records read back from a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net_policy/ip_cidr.h"

namespace quorvane::net_resolver {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kDnsHeaderSize = 12;

// One address record of a reply: the address as a full-width range.
struct DnsAnswer {
  net_policy::IpCidr address;
  std::uint32_t ttl = 0;

  friend bool operator==(const DnsAnswer&, const DnsAnswer&) = default;
};

// A standard recursive query (id 1, flags 0x0100, one question of class IN)
// for `name` after its trailing dots are removed. None when a label is empty
// or longer than 63 bytes. Label bytes are copied unchanged.
std::optional<std::vector<std::uint8_t>> dns_build_query(std::string_view name, std::uint16_t qtype);

// The A (4-byte) and AAAA (16-byte) records of the answer section, in order.
// Reads only the counts of the header; names are skipped, never followed,
// so the addresses of a CNAME chain's target count. Every read is checked
// against the length: a record cut short ends the list.
std::vector<DnsAnswer> dns_parse_answers(std::span<const std::uint8_t> reply);

// Whether `reply` answers `query`: same id, QR set, opcode 0, exactly one
// question equal to the query's (name ignoring ASCII case, type, class).
bool dns_reply_matches(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

// The response code (low 4 bits of byte 3); a reply of fewer than 4 bytes
// gives 0xFF.
std::uint8_t dns_reply_rcode(std::span<const std::uint8_t> reply);

}  // namespace quorvane::net_resolver
