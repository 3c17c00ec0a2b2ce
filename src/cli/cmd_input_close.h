// `input` (type text into a tab) and `close` (close a tab).
#pragma once

#include <string>
#include <string_view>

#include "cli/client_io.h"

namespace quorvane::cli {

inline constexpr const char* kTabIdEnv = "_TAB_ID";

// The text with \\, \n, \r and \t turned into their bytes; any other
// backslash stays as it is. Nothing is appended.
std::string unescape_input(std::string_view text);

// [tab, text]: posts the unescaped bytes to /tabs/<index>/input.
int cmd_input(Args args);
// [tab] (or nothing: the caller's own tab from _TAB_ID): DELETE /tabs/<index>.
int cmd_close(Args args);

}  // namespace quorvane::cli
