// Removal of control sequences from a text where plain text is wanted: CSI
// sequences (SGR colours among them) for the tab list preview, every
// control for the peek of a tab's output.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::term_export {

// `text` without its CSI sequences: ESC "[" and everything up to and
// including the first final byte (0x40-0x7E) is dropped, to the end of the
// text when no final byte comes. Every other escape sequence (ESC followed by
// anything but "[", a lone ESC at the end) is kept.
std::string strip_ansi(std::string_view text);

// `text` with nothing left that can drive a terminal, for a reader's screen
// (the peek of another tab's output). Dropped whole, in their 7-bit (ESC +
// letter) and 8-bit (C1) forms alike:
//   - control sequences: CSI (ESC "[" or U+009B), its parameter and
//     intermediate bytes (0x20-0x3F) and its final byte (0x40-0x7E) when one
//     follows; a sequence broken by any other character ends before it;
//   - control strings: OSC (ESC "]" or U+009D), DCS (ESC "P", U+0090), SOS
//     (ESC "X", U+0098), PM (ESC "^", U+009E), APC (ESC "_", U+009F), up to
//     and including their terminator: ST (ESC "\" or U+009C) or BEL, to the
//     end of the text when none comes;
//   - other escape sequences: ESC, intermediate bytes (0x20-0x2F) and a
//     final byte (0x30-0x7E);
//   - every other control character: C0 except tab and line feed, a
//     carriage return except before a line feed, DEL, every C1 control, and
//     a lone ESC.
// Ill-formed UTF-8 becomes U+FFFD. Text without control characters comes
// back unchanged.
std::string strip_controls(std::string_view text);

}  // namespace quorvane::term_export
