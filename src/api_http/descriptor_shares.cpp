/*
 * Splits the descriptor limit into a reserve and two equal listener shares, each divided between
 * connections and relay forwarders.
 */
#include "api_http/descriptor_shares.h"

#include <algorithm>

#include "api_http/listener.h"

namespace quorvane::api_http {

ListenerShares listener_shares(std::uint64_t descriptor_limit) {
  ListenerShares out;
  // E.g. a limit of 1024 gives a reserve of 256 and 384 per listener, hence 192 connections and 38
  // relay forwarders before the caps clamp them.
  out.reserve = std::max(descriptor_limit / 4, std::min(descriptor_limit / 2, kMinDescriptorReserve));
  const std::uint64_t per_listener = (descriptor_limit - out.reserve) / 2;
  const auto bounded = [](std::uint64_t n, std::size_t cap) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, cap));
  };
  out.max_connections = bounded(per_listener / 2, kMaxOpenConnections);
  out.max_relay_forwarders = bounded(per_listener / 2 / kDescriptorsPerRelayForward, kMaxRelayForwarders);
  return out;
}

}  // namespace quorvane::api_http
