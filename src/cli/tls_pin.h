// The text form of a certificate pin for client requests: the SHA-256
// fingerprint of the server's leaf certificate, as lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

// The fingerprint as lower-case hex digits, colons and white space dropped.
std::string normalize_fingerprint(std::string_view text);

}  // namespace quorvane::cli
