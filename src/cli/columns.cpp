/*
 * Measures, cuts and pads text by character count when it is valid UTF-8 and by bytes otherwise.
 * All helpers go through column_chars, so they agree on width.
 */
#include "cli/columns.h"

#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::cli {

std::size_t column_chars(std::string_view text) {
  return lib::is_valid_utf8(text) ? lib::count_chars(text) : text.size();
}

std::string ellipsize(std::string_view text, std::size_t n) {
  if (column_chars(text) <= n) return std::string(text);
  // n-1 characters plus the ellipsis make n. When n is 0 a non-empty text still becomes the
  // ellipsis alone, one character wide.
  std::string out = lib::truncate_chars(text, n == 0 ? 0 : n - 1);
  out += kEllipsis;
  return out;
}

std::string pad_chars(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = column_chars(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string pad_chars_left(std::string_view text, std::size_t width) {
  const std::size_t have = column_chars(text);
  std::string out(have < width ? width - have : 0, ' ');
  out += text;
  return out;
}

}  // namespace quorvane::cli
