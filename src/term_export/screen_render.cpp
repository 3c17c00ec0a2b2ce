/*
 * Renders a terminal's newest rows as SGR text, one line per grid row, from a Terminal, from a
 * RowsCopy, or from a SharedTerminal that is copied under its lock first. render_rows does the
 * work for both source types. render_sgr_text replays bytes into a throwaway terminal and renders
 * that.
 */
#include "term_export/screen_render.h"

#include <algorithm>

#include "lib/text.h"
#include "term/processor.h"
#include "term/rows_copy.h"
#include "term_export/sgr.h"

namespace quorvane::term_export {

namespace {

// `Source` is a Terminal or a RowsCopy of one.
template <class Source>
ScreenRender render_rows(const Source& t, std::size_t limit) {
  const int cols = t.cols();
  const int screen = t.screen_rows();
  const int total = std::max(t.total_rows(), screen);
  const std::size_t n = std::min<std::size_t>(limit, static_cast<std::size_t>(total));
  // With a limit of 2000, 24 screen rows and 5000 rows in all, n is 2000 and history is 1976, so
  // rows -1976..23 are written. A limit below 24 gives a history of 0 and still writes the whole
  // screen.
  const int history = static_cast<int>(n > static_cast<std::size_t>(screen) ? n - static_cast<std::size_t>(screen) : 0);

  ScreenRender out;
  out.text.reserve(static_cast<std::size_t>(history + screen) * static_cast<std::size_t>(cols) * 2);
  RowTextBuffer row_text_buffer;  // each row's text, appended whole (trimmed)
  for (int line = -history; line < screen; ++line) {
    std::string_view row_text = row_text_buffer.write(t.row(line));
    while (!row_text.empty() && row_text.back() == ' ') row_text.remove_suffix(1);
    out.text.append(row_text);
    out.text.push_back('\n');
  }
  const term::CursorPos cur = t.cursor();
  // A cursor outside the screen rows leaves the cursor empty. Otherwise its row is counted past
  // the history rows.
  if (cur.row >= 0 && cur.row < screen) {
    out.cursor = ScreenCursor{static_cast<std::size_t>(history + cur.row), static_cast<std::size_t>(cur.col)};
  }
  return out;
}

}  // namespace

ScreenRender render_screen(const term::Terminal& terminal, std::size_t limit) { return render_rows(terminal, limit); }

ScreenRender render_screen(const term::RowsCopy& rows, std::size_t limit) { return render_rows(rows, limit); }

ScreenRender render_screen(term::SharedTerminal& terminal, std::size_t limit) {
  // Copied under the lock, written after it (see export_text).
  const term::RowsCopy rows = terminal.with([&](term::Terminal& t) { return term::copy_rows(t, limit); });
  return render_rows(rows, limit);
}

std::optional<std::string> render_sgr_text(std::string_view replay, std::uint16_t cols, std::uint16_t rows) {
  term::Terminal scratch(cols, rows, nullptr, term::kDefaultScrollback);
  term::Processor processor;
  processor.advance(scratch, replay);
  // For 24 rows the limit is 48, which allows up to 24 history rows above the screen.
  ScreenRender r = render_screen(scratch, 2 * static_cast<std::size_t>(rows));
  if (lib::trim_ws(r.text).empty()) return std::nullopt;
  return std::move(r.text);
}

}  // namespace quorvane::term_export
