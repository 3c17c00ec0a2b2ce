// SGR (select graphic rendition) parameters for cell colours, and the row
// writer that turns grid rows into text with SGR sequences. The text export
// and the screen render write rows the same way and differ only in how rows
// are selected, trimmed and joined.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "term/cell.h"
#include "term/color.h"
#include "term/row.h"

namespace quorvane::term_export {

// Appends the SGR parameters of colour `c` to `params`, preceded by ";" when
// `params` is not empty: foreground codes when `foreground`, else background.
// Standard colours 30+n / 40+n, bright ones 90+n / 100+n, dim variants as
// their standard colour, the default-like colours 39 / 49, indexed colours
// 38;5;i / 48;5;i and RGB colours 38;2;r;g;b / 48;2;r;g;b.
void write_sgr_color(std::string& params, term::Color c, bool foreground);

// The text of one grid row: cells left to right with an SGR sequence
// wherever the style (foreground, background, complete flag set) changes,
// starting from the default style, and ESC "[0m" at the end when the row's
// final style is not the default (any flag counts, the wrap mark included).
// Wide-character spacers and zero-width marks are not written. The default
// blanks past the row's occupied part are not written as spaces: such a row
// carries no wrap mark, and every caller trims its trailing spaces.
//
// Rows are written into one buffer kept for the next row (grown to the
// widest row written) and appended whole by the caller, so a text of many
// rows grows by one copy per row, never by one per cell or parameter.
class RowTextBuffer {
 public:
  // The row's text, valid until the next call.
  std::string_view write(const term::Row& row);

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

}  // namespace quorvane::term_export
