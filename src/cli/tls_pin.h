// A certificate pin for client requests: the server's leaf certificate must
// have a given SHA-256 fingerprint, checked inside the TLS handshake, so a
// request to a pinned host never sends a byte to another certificate. The
// pin stands in for the CA chain and host-name checks (a pinned host often
// has a self-signed certificate); verification is never switched off.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

// The fingerprint as lower-case hex digits, colons and white space dropped.
std::string normalize_fingerprint(std::string_view text);

// Installs the pin on a libcurl easy handle (`curl` is a CURL*). `pin` must
// stay alive until the transfer ends.
void install_certificate_pin(void* curl, const std::string* pin);

}  // namespace quorvane::cli
