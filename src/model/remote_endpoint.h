// A saved remote host: another host's daemon API, or an egress proxy that
// only relays. Every text is a plain text; a field that is not set holds "".
//
// Reading: `id`, `label`, `url`, `token` and `cert_sha256` are required
// (`token` and `cert_sha256` may be empty); `relay_token` and the two access
// texts may be missing (read as "") but never null; `autoconnect` missing
// reads as false. Writing: the required texts and `autoconnect` always, the
// other three texts only when not empty, so a written object reads back to
// the same record.
#pragma once

#include <string>
#include <vector>

#include "model/json_record.h"

namespace quorvane::model {

struct RemoteEndpoint {
  std::string id;           // random UUID v4, hyphenated
  std::string label;        // short name used by commands
  std::string url;          // base URL of the remote API
  std::string token;        // bearer token for the remote API ("" for relay-only)
  std::string relay_token;  // bearer token for relayed AI API traffic
  std::string cert_sha256;  // pinned certificate fingerprint, hex ("" = unpinned)
  bool autoconnect = false;
  std::string cf_access_client_id;      // access gateway service token id
  std::string cf_access_client_secret;  // access gateway service token secret

  static const JsonRecordSpec<RemoteEndpoint>& json_spec();
  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

// Reads the whole `remote_endpoints` array at the cursor (null fails).
bool remote_endpoint_from_json(JsonReader& r, std::vector<RemoteEndpoint>& out);

}  // namespace quorvane::model
