/*
 * Text helpers over UTF-8 string views: trimming and splitting on White_Space, counting and
 * cutting characters, ASCII case folding, byte comparisons and percent decoding. The white-space
 * routines go through decode_at, which reports an ill-formed byte as its own value, one byte long.
 * Trimming and splitting return views into the caller's text, valid only as long as that text is.
 */
#include "lib/text.h"

#include <cstdint>

#include "lib/utf8.h"

namespace quorvane::lib {
namespace {

// Length of the UTF-8 sequence that starts with lead byte `b` (1 for a stray
// continuation or invalid byte, so a scan always advances).
std::size_t seq_len(unsigned char b) {
  // Bytes below 0xC0 are ASCII or continuation bytes; e.g. 0xE2 gives 3, while 0xF8 and above give
  // 1.
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 1;
}

// The character at s[i] and its length. An ill-formed sequence is never
// white space: it is reported as the lone byte, one byte long.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const Utf8Step step = decode_utf8_at(s, i);
  if (!step.well_formed) {
    len = 1;
    return static_cast<unsigned char>(s[i]);
  }
  len = step.length;
  return step.code_point;
}

// Start of the character that ends at s[end-1].
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // Walks back over at most three continuation bytes, so stray ones cannot pull the start past one
  // four-byte sequence; callers pass end of at least 1.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ws_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, len);
    // A lone byte of 0x80 or above is an ill-formed sequence decoded as its own value, which could
    // otherwise match U+0085 or U+00A0 and be trimmed.
    if (!is_white_space(c) || (len == 1 && c >= 0x80)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = char_start_before(s, end);
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    // When start + len != end, the character found does not reach end (a cut or stray sequence),
    // so trimming stops rather than skip those bytes.
    if (start + len != end || !is_white_space(c) || (len == 1 && c >= 0x80)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes, the common case, need no decoding.
    const bool space = b < 0x80 ? is_white_space(b) : [&] {
      const char32_t c = decode_at(s, i, len);
      return is_white_space(c) && !(len == 1 && c >= 0x80);
    }();
    if (space) {
      if (in_word) words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += len;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    // Counts every byte that is not a continuation byte; e.g. "é" is two bytes but one character.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t taken = 0;
  while (i < s.size() && taken < n) {
    // E.g. "héllo" with n = 2 takes 'h' (1 byte) and lead 0xC3 (2 bytes), so i = 3 and the result
    // is "hé".
    std::size_t len = seq_len(static_cast<unsigned char>(s[i]));
    // A sequence cut short by the end of s still counts as one character made of its remaining
    // bytes.
    if (i + len > s.size()) len = s.size() - i;
    i += len;
    ++taken;
  }
  return std::string(s.substr(0, i));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  const volatile char* pa = a.data();
  const volatile char* pb = b.data();
  // Every byte pair is XORed into acc with no early exit, and the volatile reads keep each one a
  // real load, so the loop always runs a.size() times.
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(pa[i] ^ pb[i]);
  }
  return acc == 0;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::string percent_decoded(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      // E.g. "%2B" gives the byte 2 * 16 + 11 = 43, '+', which stays a plus even in a query since
      // it was never read as '+'.
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string query_value_bytes(std::string_view s) { return percent_decoded(s, true); }

std::string path_bytes(std::string_view s) { return percent_decoded(s, false); }

}  // namespace quorvane::lib
