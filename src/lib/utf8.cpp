/*
 * Validates, decodes and encodes UTF-8; sequence_at is the single shape check of a sequence that
 * decoding, validation and lossy conversion all share.
 */
#include "lib/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvane::lib {
namespace {

// Length of the well-formed sequence at s[i], or 0 when ill-formed. `bad`
// gets the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  // lo and hi bound only the second byte: E0 and F0 raise its floor to rule out overlong forms, ED
  // lowers its ceiling to rule out surrogates, and F4 lowers it to stop above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes and the leads C0, C1 and F5..FF end here, with bad = 1.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t x = b(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (x < min || x > max) return 0;
    // bad grows with each accepted byte; e.g. E2 82 41 fails at 41 with bad = 2, so one U+FFFD
    // covers E2 82 and 41 is read afresh.
    bad = k + 1;
  }
  return len;
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
  std::size_t bad = 1;
  const std::size_t len = sequence_at(s, i, bad);
  if (len == 0) return Utf8Step{0xFFFD, bad, false};
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // The lead keeps its payload bits (7, 5, 4 or 3) and each continuation adds 6; e.g. C3 A9 gives
  // (0x03 << 6) | 0x29 = U+00E9.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
  return Utf8Step{cp, len, true};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // Any byte with its top bit set ends the fast run; memcpy reads the eight bytes without
      // needing alignment.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const std::size_t n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Valid input is copied whole, without the per-sequence scan.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    const std::size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  out.append(buf, static_cast<std::size_t>(put_utf8(buf, cp) - buf));
}

char* put_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
    return out;
  }
  // Replaced values then take the three-byte branch below, since U+FFFD is under 0x10000.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace quorvane::lib
