// How many descriptors each API listener may hold, from the process's
// descriptor limit: a reserve stays for everything else the daemon opens
// (tabs' pseudo-terminals, state files, helper programs), and the rest is
// split evenly between the two listeners, so that neither a flood on one
// listener nor on both can stop a tab from starting, nor a flood on one
// stop the other from answering.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::api_http {

// Most descriptors one relay forwarder holds at once: the next hop's
// socket, the HTTP client's wake-up pair and its resolver's pair.
inline constexpr std::size_t kDescriptorsPerRelayForward = 5;
// The reserve never falls below this much (nor below half the limit when the
// limit is small).
inline constexpr std::uint64_t kMinDescriptorReserve = 256;

struct ListenerShares {
  std::uint64_t reserve = 0;           // descriptors kept from both listeners
  // Per listener, one descriptor each; the WebSocket sessions its
  // connections turned into count among them.
  std::size_t max_connections = 0;
  std::size_t max_relay_forwarders = 0;  // per listener
};

// The shares under a descriptor limit: a reserve of a quarter of the limit,
// at least kMinDescriptorReserve or half the limit, whichever is smaller;
// each listener gets half of the rest, spent half on its connections and
// half on its relay forwarders. Never above the fixed caps, never below one.
ListenerShares listener_shares(std::uint64_t descriptor_limit);

}  // namespace quorvane::api_http
