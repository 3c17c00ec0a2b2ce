// UTF-8 checks and lossy conversion of byte texts (file names, environment
// values) into valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::lib {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart).
std::string utf8_lossy(std::string_view s);

// Appends `cp` UTF-8 encoded; a value that is no Unicode scalar value
// (surrogate, above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quorvane::lib
