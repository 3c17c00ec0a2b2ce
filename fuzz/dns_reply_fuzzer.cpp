// Any bytes as a DNS reply, read by the resolver's reply parser and matcher.
//
// Invariants: every answer is an IPv4 (4-byte) or IPv6 (16-byte) address;
// a reply cut at any length yields a prefix of the whole reply's answers;
// the address sanitizer sees no read outside the buffer (the input is
// copied into a buffer of exactly its size).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "net_resolver/dns_message.h"

namespace qf = quorvane::fuzz;
namespace nr = quorvane::net_resolver;
namespace np = quorvane::net_policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> reply(data, data + size);
  const auto all = nr::dns_parse_answers(reply);
  for (const auto& a : all) {
    const bool v4 = a.address.family == np::IpFamily::kV4 && a.address.prefix == 32;
    const bool v6 = a.address.family == np::IpFamily::kV6 && a.address.prefix == 128;
    qf::check(v4 || v6, "an answer is a whole IPv4 or IPv6 address");
  }
  // A few cut points rather than all of them keeps each input fast.
  for (const std::size_t cut : {size / 2, size > 0 ? size - 1 : 0, size / 3}) {
    const std::vector<std::uint8_t> part(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto some = nr::dns_parse_answers(part);
    qf::check(some.size() <= all.size(), "a cut reply has no more answers");
    for (std::size_t i = 0; i < some.size(); ++i) qf::check(some[i] == all[i], "a cut reply gives a prefix");
  }
  const auto query = nr::dns_build_query("example.com", nr::kTypeA);
  if (query) (void)nr::dns_reply_matches(reply, *query);
  (void)nr::dns_reply_rcode(reply);
  return 0;
}
