// The one road of the fleet exchanges (gossip, take, done) to another host's
// API: a request to a configured remote endpoint, on a fresh client with the
// 3 s overall limit, carrying the endpoint's bearer token and no header of
// ours beyond the optional Content-Type. A pinned https peer must present
// the pinned certificate; an unpinned one gets the client's default
// certificate verification, never less.
#pragma once

#include <optional>
#include <string_view>

#include "model/remote_endpoint.h"
#include "remote/api_request.h"

namespace quorvane::remote {

// `path` is appended to the endpoint's url exactly as stored.
ApiRequest peer_request(const model::RemoteEndpoint& endpoint, std::string_view method, std::string_view path,
                        std::optional<std::string_view> content_type = std::nullopt);

}  // namespace quorvane::remote
