/*
 * Turns one command-line word into a typed Value by its ValueKind, or into the reason for refusing
 * it. Text must be valid UTF-8 and paths non-empty. u16 and u32 are read as a signed 64-bit number
 * and then range-checked, while the u64 kinds are read unsigned. Floats pass a strict syntax check
 * before strtof or strtod. A word-list kind succeeds only on an exact match.
 */
#include "cli/grammar_value.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::cli::grammar {

namespace {

// False on an empty view, which is how unsigned64 refuses a lone "+" as an invalid digit.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accumulates decimal digits; false on overflow of `limit`.
bool accumulate(std::string_view digits, std::uint64_t limit, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying so v * 10 + d never passes limit. With limit 255 and v = 25: d = 5
    // gives (250) / 10 = 25, so 255 is accepted; d = 6 gives 249 / 10 = 24 < 25, so 256 is
    // refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Signed-then-ranged integers (u16, u32): the word is read as an i64 first,
// so "-0" is 0 and "-1" is a negative number outside the range.
lib::Result<Value> signed_in_range(const std::string& word, std::uint64_t max) {
  std::string_view s = word;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign leaves nothing to read; only a truly empty word gets the empty-string message.
  if (s.empty()) return lib::make_error(word.empty() ? "cannot parse integer from empty string"
                                                     : "invalid digit found in string");
  if (!all_digits(s)) return lib::make_error("invalid digit found in string");
  std::uint64_t mag = 0;
  // The negative limit is 2^63 so the magnitude of the smallest i64 still reads; anything beyond
  // gets the too-small or too-large message rather than the range one.
  const std::uint64_t i64_limit = negative ? std::uint64_t{1} << 63
                                           : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!accumulate(s, i64_limit, mag))
    return lib::make_error(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  // Every negative value except -0 is out of range, as is a positive one above max: "-5" and
  // "70000" for u16 both give "<word> is not in 0..65535".
  if ((negative && mag != 0) || mag > max)
    return lib::make_error(word + " is not in 0.." + std::to_string(max));
  return Value{mag};
}

lib::Result<Value> unsigned64(const std::string& word, bool at_least_one) {
  std::string_view s = word;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (word.empty()) return lib::make_error("cannot parse integer from empty string");
  if (!all_digits(s)) return lib::make_error("invalid digit found in string");
  std::uint64_t v = 0;
  if (!accumulate(s, std::numeric_limits<std::uint64_t>::max(), v))
    return lib::make_error("number too large to fit in target type");
  // Zero is refused only after reading, so "0", "+0" and "000" all fail here.
  if (at_least_one && v == 0) return lib::make_error("0 is not in 1..18446744073709551615");
  return Value{v};
}

// The decimal float grammar: [+-] (digits [. digits?] | . digits) [(e|E) [+-] digits],
// or [+-] inf / infinity / nan in any letter case. Hexadecimal floats and
// "nan(...)" forms that strtod would accept are refused here.
bool float_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (lib::ascii_iequals(s, "inf") || lib::ascii_iequals(s, "infinity") || lib::ascii_iequals(s, "nan")) return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++int_digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++frac_digits; }
  }
  // At least one digit on either side of the point: "5." and ".5" pass, "." and "" fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return false;
  }
  // Any trailing text, such as "1.5x" or a space, fails the whole word.
  return i == s.size();
}

lib::Result<Value> floating(const std::string& word, bool single) {
  if (!float_syntax(word)) return lib::make_error("invalid float literal");
  // strtod/strtof follow the C locale's decimal point, which is "." unless
  // the program changed it; we never call setlocale for LC_NUMERIC.
  char* end = nullptr;
  errno = 0;
  // Whether the word is valid is decided by float_syntax alone; the converted number is returned
  // as the library gives it.
  if (single) {
    const float f = std::strtof(word.c_str(), &end);
    return Value{f};
  }
  const double d = std::strtod(word.c_str(), &end);
  return Value{d};
}

}  // namespace

lib::Result<Value> convert_value(ValueKind kind, const std::vector<std::string>& words,
                                 const std::string& word) {
  switch (kind) {
    case ValueKind::Text:
      if (!lib::is_valid_utf8(word)) return lib::make_error("invalid UTF-8 was detected");
      return Value{word};
    case ValueKind::Path:
      if (word.empty()) return lib::make_error("a path must not be empty");
      return Value{word};
    case ValueKind::U16: return signed_in_range(word, 65535);
    case ValueKind::U32: return signed_in_range(word, 4294967295ULL);
    case ValueKind::U64:
    case ValueKind::USize: return unsigned64(word, false);
    case ValueKind::U64Min1: return unsigned64(word, true);
    case ValueKind::F32: return floating(word, true);
    case ValueKind::F64: return floating(word, false);
    // Matching is exact and case-sensitive, so "Red" does not match "red".
    case ValueKind::Words:
      for (const auto& w : words)
        if (w == word) return Value{word};
      return lib::make_error("");  // the caller lists the possible values
  }
  // Reached only for a kind value outside the cases above.
  return lib::make_error("unknown value kind");
}

}  // namespace quorvane::cli::grammar
