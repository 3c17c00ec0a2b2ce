// Quoting for POSIX shell command lines.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::lib {

// One shell word: ' + text with every ' written '\'' + '. Safe for any
// bytes, the empty text included ('').
std::string shell_quote(std::string_view text);

}  // namespace quorvane::lib
