// The relay forwarder: one accepted relay request sent on to the next hop
// (the published relay target), its reply streamed back through the sink.
// Blocking; runs on a worker thread; never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api_http/types.h"
#include "lib/relay_target.h"

namespace quorvane::relay {

inline constexpr std::string_view kRelayUserAgent = "quorvane/0.5.0-dev (relay)";
inline constexpr std::string_view kEgressRoleMessage =
    "the egress role is now the `quorvane-proxy` package \xE2\x80\x94 install it there, `quorvane-proxy add <first> "
    "<last> <email>` for a key, then point this instance at it with `relay via`. See docs/proxy.md";
inline constexpr std::string_view kNotConfiguredMessage = "relay not configured (set relay_endpoint_id)";
inline constexpr std::string_view kUpstreamPrefix = "upstream: ";
// Largest body piece handed to the sink.
inline constexpr std::size_t kRelayChunkBytes = 8192;
inline constexpr long kRelayConnectTimeoutSeconds = 10;

// "no relay token for {url} — run `quorvane relay token` there, then" +
// 22 spaces + "`remote add … --relay-token <it>` here"
std::string no_relay_token_message(std::string_view url);

// Forwards to `target` (none: not configured).
void forward_to(const std::optional<lib::RelayTarget>& target, const api_http::RelayForwardRequest& request,
                api_http::RelayReplySink& sink);

// The ingress's forward hook: forward_to the published relay target.
void relay_forward(api_http::RelayForwardRequest request, api_http::RelayReplySink& sink);

}  // namespace quorvane::relay
