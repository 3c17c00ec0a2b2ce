/*
 * Wraps text in single quotes as one POSIX shell word, turning each embedded quote into
 * close-quote, escaped quote, reopen.
 */
#include "lib/shell_quote.h"

namespace quorvane::lib {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace quorvane::lib
