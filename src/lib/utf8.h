// UTF-8 checks and lossy conversion of byte texts (file names, environment
// values) into valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::lib {

// One UTF-8 sequence read from a text.
struct Utf8Step {
  char32_t code_point = 0;   // U+FFFD when ill-formed
  std::size_t length = 1;    // bytes of the sequence, or of the maximal ill-formed subpart (at least 1)
  bool well_formed = false;  // the shortest form of a scalar value, complete within the text
};

// Decodes the sequence that starts at s[i] (`i` < s.size()). Ill-formed:
// overlong forms, surrogates (U+D800..U+DFFF), values above U+10FFFF, stray
// continuation bytes, lead bytes C0, C1 and F5..FF, and sequences cut short
// by a wrong byte or the end of `s`. The single decoder of the code base:
// callers that step byte by byte over ill-formed input advance by one
// instead of `length`.
Utf8Step decode_utf8_at(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart).
std::string utf8_lossy(std::string_view s);

// A C0 or C1 control character, DEL included (U+0000..U+001F, U+007F..U+009F).
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends `cp` UTF-8 encoded; a value that is no Unicode scalar value
// (surrogate, above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// The same written at `out`, which has room for 4 bytes; returns the end.
char* put_utf8(char* out, char32_t cp);

}  // namespace quorvane::lib
