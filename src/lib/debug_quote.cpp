#include "lib/debug_quote.h"

#include "lib/debug_text.h"
#include "lib/utf8.h"

namespace quorvane::lib {
namespace {

// The format characters that show nothing: soft hyphen, Arabic letter mark,
// Mongolian vowel separator, zero-width and direction marks, line and
// paragraph separators, embeddings and overrides, word joiner and the
// invisible operators, the byte order mark and the interlinear annotation
// marks.
bool is_invisible(char32_t c) {
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  return c >= 0xFFF9 && c <= 0xFFFB;
}

enum class Escapes { Controls, ControlsAndInvisible };

// Ill-formed bytes are copied as they are for the control-only form and
// become U+FFFD (one per maximal ill-formed subpart) for the other.
std::string quote(std::string_view s, Escapes escapes) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    const std::string_view bytes = s.substr(i, step.length);
    i += step.length;
    if (!step.well_formed) {
      if (escapes == Escapes::Controls) out.append(bytes);
      else out += "\xEF\xBF\xBD";
      continue;
    }
    const char32_t c = step.code_point;
    if (const std::string_view named = named_debug_escape(c); !named.empty()) {
      out += named;
    } else if (is_control_char(c) || (escapes == Escapes::ControlsAndInvisible && is_invisible(c))) {
      append_debug_hex_escape(out, c);
    } else {
      out.append(bytes);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string debug_quote(std::string_view s) { return quote(s, Escapes::Controls); }

std::string debug_quote_invisible(std::string_view s) { return quote(s, Escapes::ControlsAndInvisible); }

std::string escape_controls(std::string_view s, bool keep_layout) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    const std::string_view bytes = s.substr(i, step.length);
    i += step.length;
    if (!step.well_formed) {
      out += "\xEF\xBF\xBD";
    } else if (!is_control_char(step.code_point) ||
               (keep_layout && (step.code_point == '\n' || step.code_point == '\t'))) {
      out.append(bytes);
    } else if (const std::string_view named = named_debug_escape(step.code_point); !named.empty()) {
      out += named;
    } else {
      append_debug_hex_escape(out, step.code_point);
    }
  }
  return out;
}

std::string debug_quote_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvane::lib
