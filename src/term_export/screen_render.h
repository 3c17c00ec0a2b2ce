// Screen rendering for viewers: the grid written row by row with SGR
// sequences, one line per row (wrapped rows stay apart), every row ending in
// "\n". Used for the live screen of watched tabs and for the preview a new
// viewer gets ahead of a large replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "term/rows_copy.h"
#include "term/shared_terminal.h"
#include "term/terminal.h"

namespace quorvane::term_export {

// The row limit of the live screen render.
inline constexpr std::size_t kScreenRenderRows = 2000;

struct ScreenCursor {
  std::size_t row = 0;     // index among the rendered rows
  std::size_t column = 0;  // grid column
  friend bool operator==(const ScreenCursor&, const ScreenCursor&) = default;
};

struct ScreenRender {
  std::string text;
  std::optional<ScreenCursor> cursor;
};

// Renders the newest `limit` rows (the whole screen always, history rows up
// to the limit). Trailing U+0020 spaces of every row are removed.
ScreenRender render_screen(const term::Terminal& terminal, std::size_t limit);
// The same over rows copied out of a terminal; `limit` at most the copy's.
ScreenRender render_screen(const term::RowsCopy& rows, std::size_t limit);
// The same, holding the terminal's lock only while it copies the rows.
ScreenRender render_screen(term::SharedTerminal& terminal, std::size_t limit);

// Feeds `replay` into a scratch terminal of cols x rows (with a tab's
// scrollback) and renders it with the limit 2 x rows; none when the result is
// white space only.
std::optional<std::string> render_sgr_text(std::string_view replay, std::uint16_t cols, std::uint16_t rows);

}  // namespace quorvane::term_export
