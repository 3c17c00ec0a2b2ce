#include "net_resolver/dns_message.h"

namespace quorvane::net_resolver {
namespace {

constexpr std::uint8_t kPointerMark = 192;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kRecordFixed = 10;  // type, class, TTL, data length

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Steps over one name at `pos`: labels up to a zero byte, or a two-byte
// compression pointer. False when the name runs past the end.
bool skip_name(std::span<const std::uint8_t> b, std::size_t& pos) {
  while (pos < b.size()) {
    const std::uint8_t len = b[pos];
    if (len == 0) {
      ++pos;
      return true;
    }
    if (len >= kPointerMark) {
      if (b.size() - pos < 2) return false;
      pos += 2;
      return true;
    }
    pos += 1 + static_cast<std::size_t>(len);
  }
  return false;
}

char ascii_lower(std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

}  // namespace

std::optional<std::vector<std::uint8_t>> dns_build_query(std::string_view name, std::uint16_t qtype) {
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(kDnsHeaderSize + name.size() + 6);
  for (const std::uint16_t v : {std::uint16_t{1}, std::uint16_t{0x0100}, std::uint16_t{1}, std::uint16_t{0},
                                std::uint16_t{0}, std::uint16_t{0}}) {
    put16(out, v);
  }
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  put16(out, qtype);
  put16(out, kClassIn);
  return out;
}

std::vector<DnsAnswer> dns_parse_answers(std::span<const std::uint8_t> b) {
  std::vector<DnsAnswer> out;
  if (b.size() < kDnsHeaderSize) return out;
  const std::uint16_t questions = be16(b, 4);
  const std::uint16_t answers = be16(b, 6);
  std::size_t pos = kDnsHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!skip_name(b, pos) || b.size() - pos < 4) return out;
    pos += 4;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    if (!skip_name(b, pos) || b.size() - pos < kRecordFixed) return out;
    const std::uint16_t type = be16(b, pos);
    const std::uint32_t ttl = (static_cast<std::uint32_t>(be16(b, pos + 4)) << 16) | be16(b, pos + 6);
    const std::size_t length = be16(b, pos + 8);
    pos += kRecordFixed;
    if (b.size() - pos < length) return out;
    const bool v4 = type == kTypeA && length == 4;
    const bool v6 = type == kTypeAaaa && length == 16;
    if (v4 || v6) {
      DnsAnswer a;
      a.address.family = v4 ? net_policy::IpFamily::kV4 : net_policy::IpFamily::kV6;
      a.address.prefix = static_cast<std::uint8_t>(length * 8);
      for (std::size_t k = 0; k < length; ++k) a.address.addr[k] = b[pos + k];
      a.ttl = ttl;
      out.push_back(a);
    }
    pos += length;
  }
  return out;
}

bool dns_reply_matches(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
  if (query.size() < kDnsHeaderSize + 5 || reply.size() < query.size()) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  const bool is_response = (reply[2] & 0x80) != 0;
  const int opcode = (reply[2] >> 3) & 0x0F;
  if (!is_response || opcode != 0 || be16(reply, 4) != 1) return false;
  // The question is the query's from byte 12 on: its name, then type and class.
  const std::size_t name_end = query.size() - 4;
  for (std::size_t i = kDnsHeaderSize; i < name_end; ++i) {
    if (ascii_lower(reply[i]) != ascii_lower(query[i])) return false;
  }
  for (std::size_t i = name_end; i < query.size(); ++i) {
    if (reply[i] != query[i]) return false;
  }
  return true;
}

std::uint8_t dns_reply_rcode(std::span<const std::uint8_t> reply) {
  return reply.size() < 4 ? 0xFF : static_cast<std::uint8_t>(reply[3] & 0x0F);
}

}  // namespace quorvane::net_resolver
