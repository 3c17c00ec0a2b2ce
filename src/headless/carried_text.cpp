#include "headless/carried_text.h"

#include <algorithm>
#include <utility>

#include "lib/utf8.h"
#include "term/rows_copy.h"
#include "term/width.h"
#include "term_export/export_text.h"
#include "term_export/strip_ansi.h"

namespace quorvane::headless {

CarriedBound carried_text_bound(int cols, int screen_rows, int scrollback) {
  return CarriedBound{std::max(cols, 1),
                      static_cast<std::size_t>(std::max(scrollback, 0)) + static_cast<std::size_t>(std::max(screen_rows, 1))};
}

CarriedBound carried_text_bound(const term::Terminal& terminal) {
  const term::Grid& g = terminal.main_grid();
  return carried_text_bound(g.cols(), g.screen_rows(), g.max_history());
}

std::size_t rows_of_line(std::string_view line, int cols) {
  // Only what a terminal prints takes room: escape sequences and control
  // characters are left out.
  const std::string printed = term_export::strip_controls(line);
  std::size_t width = 0;
  for (std::size_t i = 0; i < printed.size();) {
    const lib::Utf8Step step = lib::decode_utf8_at(printed, i);
    if (!lib::is_control_char(step.code_point)) width += static_cast<std::size_t>(term::char_width(step.code_point));
    i += step.length;
  }
  const std::size_t per_row = static_cast<std::size_t>(std::max(cols, 1));
  return std::max<std::size_t>(1, (width + per_row - 1) / per_row);
}

std::string_view last_rows(std::string_view text, CarriedBound bound) {
  // A line feed that ends the text ends its last line; it starts none.
  std::size_t line_end = text.size();
  if (line_end > 0 && text[line_end - 1] == '\n') --line_end;
  std::size_t start = 0;  // the kept part is text[start, ...)
  bool kept = false;
  std::size_t rows = 0;
  while (true) {
    const std::size_t nl = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    rows += rows_of_line(text.substr(line_start, line_end - line_start), bound.cols);
    if (rows > bound.rows) break;
    start = line_start;
    kept = true;
    if (nl == std::string_view::npos) break;
    line_end = nl;
  }
  return kept ? text.substr(start) : std::string_view();
}

std::string carried_then(std::string_view carried, std::string_view shown, CarriedBound bound) {
  if (shown.empty()) return std::string(last_rows(carried, bound));
  if (carried.empty()) return std::string(shown);
  // The rows the shown text fills leave the rest to the carried text's end.
  std::size_t shown_rows = 0;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = shown.find('\n', pos);
    shown_rows += rows_of_line(shown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos),
                               bound.cols);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (shown_rows >= bound.rows) return std::string(shown);
  const std::string_view before = last_rows(carried, CarriedBound{bound.cols, bound.rows - shown_rows});
  std::string out;
  out.reserve(before.size() + 1 + shown.size());
  out.append(before);
  if (!before.empty() && before.back() != '\n') out.push_back('\n');
  out.append(shown);
  return out;
}

std::string carried_text_with_screen(const CarriedText& carried, term::SharedTerminal& terminal) {
  struct Taken {
    term::RowsCopy rows;
    CarriedBound bound;
    bool full = false;
  };
  const Taken taken = terminal.with([](term::Terminal& t) {
    const term::Grid& g = t.main_grid();
    return Taken{term::copy_main_rows(t, static_cast<std::size_t>(g.total_rows())), carried_text_bound(t),
                 g.history_size() >= g.max_history()};
  });
  std::string shown = term_export::export_text(taken.rows, std::nullopt).text;
  if (!carried || taken.full) return shown;
  return carried_then(*carried, shown, taken.bound);
}

}  // namespace quorvane::headless
