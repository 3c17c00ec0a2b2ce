// Removal of CSI sequences (SGR colours among them) from a text, where plain
// text is wanted (the tab list preview, the fleet peek).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::term_export {

// `text` without its CSI sequences: ESC "[" and everything up to and
// including the first final byte (0x40-0x7E) is dropped, to the end of the
// text when no final byte comes. Every other escape sequence (ESC followed by
// anything but "[", a lone ESC at the end) is kept.
std::string strip_ansi(std::string_view text);

}  // namespace quorvane::term_export
