// Certificate fingerprints: the SHA-256 of a certificate's DER bytes as 64
// lower-case hexadecimal digits, and the fingerprint probe that captures a
// server's certificate without verifying it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "model/remote_endpoint.h"

namespace quorvane::remote {

// SHA-256 of `der` as lib::hex_lower text.
std::string der_fingerprint(std::span<const std::uint8_t> der);

// Where the probe connects: host (brackets removed) and port.
struct ProbeTarget {
  std::string host;
  std::uint16_t port = 443;
};

// The URL, authority and port rules of the probe, with their error texts
// ("expected https:// URL, got {}", "unterminated IPv6 in {}", "missing port
// after IPv6 literal in {}", "bad port {}: {}", "no host in {}").
lib::Result<ProbeTarget> parse_probe_url(std::string_view url);

// Opens one TLS connection (1.2 or 1.3) to the URL's host and port with a
// verifier that records the end-entity certificate and accepts anything,
// and returns its fingerprint. It is the only place that accepts an
// unverified certificate, and it sends no credential: at most the 18 bytes
// "GET / HTTP/1.0\r\n\r\n" when the handshake stalled before the
// certificate. Socket reads and writes time out after 5 s; handshake errors
// are ignored. Errors as parse_probe_url, then "invalid host {}: {}",
// "tcp connect: {}", "set read timeout: {}", "set write timeout: {}",
// "server presented no certificate".
lib::Result<std::string> capture_cert_fingerprint(std::string_view url);

// The probe used by warn_if_pin_changed (replaceable in tests).
using FingerprintProbe = std::function<lib::Result<std::string>(std::string_view url)>;

// For a pinned https endpoint whose live fingerprint differs from the pin,
// writes the four warning lines through `write_err`; silent otherwise (a
// failed probe included).
void warn_if_pin_changed(const model::RemoteEndpoint& ep, const std::function<void(std::string_view)>& write_err,
                         const FingerprintProbe& probe = capture_cert_fingerprint);

}  // namespace quorvane::remote
