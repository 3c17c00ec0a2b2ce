/*
 * Looks `path` up by a linear scan for an exact match; the first matching row wins.
 */
#include "api_static/static_table.h"

namespace quorvane::api_static {

std::optional<std::size_t> find_static_row(std::string_view path) {
  for (std::size_t i = 0; i < kStaticRowCount; ++i) {
    if (kStaticRows[i].path == path) return i;
  }
  return std::nullopt;
}

}  // namespace quorvane::api_static
