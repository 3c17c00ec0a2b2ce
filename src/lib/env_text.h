// Reading the process environment as text.
#pragma once

#include <optional>
#include <string>

namespace quorvane::lib {

// An environment value that is set and valid UTF-8; else nothing.
std::optional<std::string> env_text(const char* name);

}  // namespace quorvane::lib
