/*
 * Percent-encodes and decodes single request path segments so that only A-Z a-z 0-9 - _ ~ appear
 * literally. Decoding undoes only the escapes that encoding produces, so each byte has one
 * spelling.
 */
#include "lib/path_segment.h"

#include "lib/text.h"

namespace quorvane::lib {
namespace {

// Indexed by a 4-bit nibble; upper case, to match what the encoder promises.
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
         b == '~';
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (unreserved(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // For example '/' (0x2F) gives the nibbles 2 and F, so "%2F"; a UTF-8 byte 0xE2 gives "%E2".
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  return out;
}

std::string decode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Two characters must follow the '%'; a shorter tail or a non-hex digit leaves the '%' as a
    // literal byte.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = hex_digit_value(segment[i + 1]);
      const int lo = hex_digit_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const auto b = static_cast<unsigned char>(hi * 16 + lo);
        // An escaped unreserved byte such as "%41" stays as those three characters, so "A" and
        // "%41" never match the same id.
        if (!unreserved(b)) {
          out.push_back(static_cast<char>(b));
          i += 2;
          continue;
        }
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

}  // namespace quorvane::lib
