/*
 * Drops colons, spaces and tabs and lower-cases ASCII letters; every other character passes
 * through unchanged.
 */
#include "cli/tls_pin.h"

namespace quorvane::cli {

std::string normalize_fingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace quorvane::cli
