/*
 * Reads one environment variable and keeps it only when it is valid UTF-8.
 */
#include "lib/env_text.h"

#include <cstdlib>

#include "lib/utf8.h"

namespace quorvane::lib {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace quorvane::lib
