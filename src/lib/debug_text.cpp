#include "lib/debug_text.h"

#include <charconv>

#include "lib/utf8.h"

namespace quorvane::lib {

std::string_view named_debug_escape(char32_t cp) {
  switch (cp) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    case 0: return "\\0";
    default: return {};
  }
}

void append_debug_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // An ill-formed sequence is stepped over one byte at a time, each byte
    // written as \u{fffd}.
    const Utf8Step step = decode_utf8_at(text, i);
    const char32_t cp = step.code_point;
    // An ill-formed step advances a single byte, so each bad byte gets its own escape, unlike
    // debug_quote_invisible's one U+FFFD per maximal ill-formed subpart.
    i += step.well_formed ? step.length : 1;
    if (const std::string_view named = named_debug_escape(cp); !named.empty()) {
      out += named;
    } else if (!step.well_formed || debug_escapes_code_point(cp)) {
      append_debug_hex_escape(out, cp);
    } else {
      // Copies the original bytes of the character, not a re-encoding of the code point.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

void append_debug_option(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_quoted(out, *text);
  out += ')';
}

void append_debug_option(std::string& out, const std::optional<std::int64_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  char buf[24];
  // 24 bytes hold the longest int64 decimal, -9223372036854775808 (20 characters).
  const auto r = std::to_chars(buf, buf + sizeof buf, *value);
  out += "Some(";
  out.append(buf, r.ptr);
  out += ')';
}

}  // namespace quorvane::lib
