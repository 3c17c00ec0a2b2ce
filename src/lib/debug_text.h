// The quoted rendering of texts that feeds the ids of blackboard entries and
// the quoted tab names of client messages: `Some("...")` / `None` for an
// optional text, `"..."` for a text.
//
// Inside the quotes: backslash -> \\, double quote -> \", tab -> \t,
// carriage return -> \r, line feed -> \n, NUL -> \0; U+0001..U+001F, U+007F
// and every non-ASCII character that is not printable or that extends a
// grapheme -> \u{<lower-case hex, no leading zeros>}; every other character,
// the single quote included, stands as itself.
//
// Which non-ASCII characters are escaped is fixed by a generated table
// (tools/gen_debug_escape_table.py, Unicode 14): the general categories Cc,
// Cf, Cs, Co, Cn, Zl, Zp, Zs (not printable) and the Grapheme_Extend property
// (combining). Changing that table changes the ids that readers give old
// board lines without an id, so it must stay as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::lib {

namespace detail {
extern const std::uint16_t kEscapeStage1[0x110000 / 256];
extern const std::uint8_t kEscapeStage2[][32];
}  // namespace detail

// Whether a code point is written as \u{...} inside a quoted rendering
// (the named escapes \t \r \n \0 \\ \" aside).
inline bool debug_escapes_code_point(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  if (cp >= 0x110000) return true;
  const std::uint16_t block = detail::kEscapeStage1[cp >> 8];
  return (detail::kEscapeStage2[block][(cp & 0xff) >> 3] >> (cp & 7)) & 1;
}

// The named escape of a code point (`\\`, `\"`, `\t`, `\r`, `\n`, `\0`),
// empty for every other one. Shared with lib/debug_quote.h.
std::string_view named_debug_escape(char32_t cp);

// Appends `\u{<lower-case hex, no leading zeros>}`.
void append_debug_hex_escape(std::string& out, char32_t cp);

// Appends `text` in double quotes with the escapes above. `text` should be
// valid UTF-8; each byte of an ill-formed sequence is written as \u{fffd}.
void append_debug_quoted(std::string& out, std::string_view text);

// `None`, or `Some(` + the quoted text + `)`.
void append_debug_option(std::string& out, const std::optional<std::string>& text);

// `None`, or `Some(<decimal>)`.
void append_debug_option(std::string& out, const std::optional<std::int64_t>& value);

}  // namespace quorvane::lib
