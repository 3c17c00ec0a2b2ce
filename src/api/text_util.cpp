/*
 * Byte-level ASCII helpers for request parsing: trimming, lower-casing, prefix and suffix tests,
 * and percent decoding through the lib text and UTF-8 routines.
 */
#include "api/text_util.h"

#include <cstdint>

#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::api {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps to the string's size, so a prefix longer than s compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


std::string percent_decode(std::string_view s) { return lib::utf8_lossy(lib::query_value_bytes(s)); }

}  // namespace quorvane::api
