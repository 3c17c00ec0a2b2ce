#include "term_export/screen_render.h"

#include <algorithm>

#include "lib/text.h"
#include "term/processor.h"
#include "term_export/sgr.h"

namespace quorvane::term_export {

ScreenRender render_screen(const term::Terminal& t, std::size_t limit) {
  const int cols = t.cols();
  const int screen = t.screen_rows();
  const int total = std::max(t.total_rows(), screen);
  const std::size_t n = std::min<std::size_t>(limit, static_cast<std::size_t>(total));
  const int history = static_cast<int>(n > static_cast<std::size_t>(screen) ? n - static_cast<std::size_t>(screen) : 0);

  ScreenRender out;
  out.text.reserve(static_cast<std::size_t>(history + screen) * static_cast<std::size_t>(cols) * 2);
  for (int line = -history; line < screen; ++line) {
    const std::size_t row_start = out.text.size();
    write_row(out.text, t.row(line));
    std::size_t end = out.text.size();
    while (end > row_start && out.text[end - 1] == ' ') --end;
    out.text.resize(end);
    out.text.push_back('\n');
  }
  const term::CursorPos cur = t.cursor();
  if (cur.row >= 0 && cur.row < screen) {
    out.cursor = ScreenCursor{static_cast<std::size_t>(history + cur.row), static_cast<std::size_t>(cur.col)};
  }
  return out;
}

ScreenRender render_screen(term::SharedTerminal& terminal, std::size_t limit) {
  auto locked = terminal.lock();
  return render_screen(*locked, limit);
}

std::optional<std::string> render_sgr_text(std::string_view replay, std::uint16_t cols, std::uint16_t rows) {
  term::Terminal scratch(cols, rows, nullptr, term::kDefaultScrollback);
  term::Processor processor;
  processor.advance(scratch, replay);
  ScreenRender r = render_screen(scratch, 2 * static_cast<std::size_t>(rows));
  if (lib::trim_ws(r.text).empty()) return std::nullopt;
  return std::move(r.text);
}

}  // namespace quorvane::term_export
