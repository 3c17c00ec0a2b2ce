#include "term_export/strip_ansi.h"

#include "lib/utf8.h"

namespace quorvane::term_export {

std::string strip_ansi(std::string_view text) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c != kEsc || i + 1 >= n || text[i + 1] != '[') {
      // A byte of a multi-byte character is never ESC, "[" or a final byte,
      // so copying byte by byte copies whole characters.
      out.push_back(c);
      ++i;
      continue;
    }
    i += 2;
    while (i < n) {
      const auto b = static_cast<unsigned char>(text[i++]);
      if (b >= 0x40 && b <= 0x7E) break;
    }
  }
  return out;
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_kept(text, [&](char32_t c, std::string_view bytes) {
    if (c == 0xFFFD) {
      lib::append_utf8(out, c);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace quorvane::term_export
