// SGR (select graphic rendition) parameters for cell colours, and the row
// writer that turns grid rows into text with SGR sequences. The text export
// and the screen render write rows the same way and differ only in how rows
// are selected, trimmed and joined.
#pragma once

#include <string>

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

// Appends the text of one grid row to `out`: cells left to right with an SGR
// sequence wherever the style (foreground, background, complete flag set)
// changes, starting from the default style, and ESC "[0m" at the end when the
// row's final style is not the default (any flag counts, the wrap mark
// included). Wide-character spacers and zero-width marks are not written.
// The default blanks past the row's occupied part are not written as spaces:
// such a row carries no wrap mark, and every caller trims its trailing spaces.
void write_row(std::string& out, const term::Row& row);

}  // namespace quorvane::term_export
