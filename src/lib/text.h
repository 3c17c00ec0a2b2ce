// Text helpers over valid UTF-8: characters are Unicode scalar values, white
// space is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lib {

// True for the Unicode White_Space characters: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_white_space(char32_t c);

// `s` without leading and trailing White_Space characters. `s` must be valid
// UTF-8 (bytes of an ill-formed sequence are never treated as space).
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
// `s` without leading and trailing spaces and tabs (HTTP's optional white
// space).
std::string_view trim_ows(std::string_view s);

// The words of `s` between runs of White_Space characters, in order, without
// empty words. `s` must be valid UTF-8.
std::vector<std::string_view> split_ws(std::string_view s);

// Number of characters (Unicode scalar values) of valid UTF-8 text.
std::size_t count_chars(std::string_view s);

// The first `n` characters of `s` (the whole text when it has n or fewer). A
// character is never split; no mark is appended. One pass that stops at the
// n-th character.
std::string truncate_chars(std::string_view s, std::size_t n);

// ASCII case-insensitive equality (header names, level words, keywords);
// bytes outside A-Z compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1 for any other
// byte.
int hex_digit_value(char c);

// A query value's bytes: "+" a space, "%" with two hex digits (either case)
// that byte, everything else (a lone or malformed "%" among it) kept.
std::string query_value_bytes(std::string_view s);

// The same for a path, where "+" stands for itself.
std::string path_bytes(std::string_view s);

// Equality whose running time depends only on the lengths, never on where
// the texts differ: for comparing tokens and other secrets.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvane::lib
