// The TLS policy of requests to a remote endpoint, applied to a libcurl
// handle: with a pin, the handshake accepts only the pinned end-entity
// certificate; without one, libcurl's CA and host-name checks. Verification
// is never switched off. Only for files that already use libcurl.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace quorvane::remote {

// What the handshake's verifier sees: the pin and, after a mismatch, the
// live fingerprint.
struct PinCheck {
  std::string pin;
  std::string live;
  bool mismatch = false;
};

// libcurl's process-wide set-up, done once before the first handle.
void init_curl_once();

// Sets the verification options of `c` for a request to `url`. `check`
// must outlive the transfer; its `pin` is set from `cert_sha256`. After the
// transfer, `check.mismatch` tells a pin mismatch (see pin_mismatch_message).
void apply_tls_policy(CURL* c, std::string_view url, std::string_view cert_sha256, PinCheck& check);

}  // namespace quorvane::remote
