/*
 * Finds an embedded file by exact name in a linear search; the first match wins.
 */
#include "api_static/embedded.h"

namespace quorvane::api_static {

std::optional<std::string_view> embedded_file(std::string_view name) {
  for (const EmbeddedFile& f : embedded_files()) {
    if (f.name == name) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace quorvane::api_static
