// The published relay target: the endpoint this daemon relays its agents'
// upstream traffic through, or none. Behind a process-wide read-write lock
// that is a leaf lock, held only for a copy or a swap.
#pragma once

#include <optional>
#include <string>

namespace quorvane::lib {

struct RelayTarget {
  std::string url;  // without trailing "/"
  std::string relay_token;
  std::string cf_access_client_id;
  std::string cf_access_client_secret;
  // The endpoint's label and certificate pin ("" = unpinned): the TLS
  // policy of the next hop. Never shown by any route.
  std::string label;
  std::string cert_sha256;

  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// Replaces the published target (none unpublishes it).
void set_relay_config(std::optional<RelayTarget> target);
// A copy of the published target, or none.
std::optional<RelayTarget> relay_config_snapshot();

}  // namespace quorvane::lib
