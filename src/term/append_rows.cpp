// Taking over the rows of another terminal (a tab whose program is replaced
// keeps its text): rows are moved whole, never turned into text and parsed
// back, so they arrive exactly as they were.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "term/rows_copy.h"
#include "term/terminal.h"

namespace quorvane::term {

// Replaces the cursor's row with `src` (same width), cells and marks.
void Terminal::put_row(const Row& src) {
  Row& dst = active().screen(cur().row);
  dst.reset(Cell{});
  const int n = std::min(src.occupied(), dst.cols());
  if (n > 0) std::memcpy(dst.writable(0, n), src.storage(), static_cast<std::size_t>(n) * sizeof(Cell));
  if (src.has_marks()) dst.assign_marks(std::vector<Mark>(src.all_marks().begin(), src.all_marks().end()));
}

// Rows to append: lines -history .. screen-1, as Terminal::row counts them.
struct Terminal::RowSource {
  int cols;
  int history;
  int screen;
  std::function<bool(int)> blank;
  KeptLines keep;
  std::function<const Row&(int)> row;
  // Appends history rows [a, b) (0 = the oldest) to `h` in their compact form.
  std::function<void(History& h, int a, int b)> to_history;
};

void Terminal::append_rows(const RowsCopy& rows, KeptLines keep) {
  if (rows.cols() != cols()) {
    // Laid out at the copy's width first, then reflowed like a resize.
    Terminal wide(rows.cols(), rows.screen_rows(), nullptr, std::max(rows.history_size(), main_.max_history()));
    wide.append_rows(rows);
    wide.resize(cols(), rows.screen_rows());
    lost_ += wide.main_rows_lost();
    append_rows(copy_rows(wide, static_cast<std::size_t>(wide.total_rows())));
    return;
  }
  const int history = rows.history_size();
  append_from(RowSource{
      rows.cols(), history, rows.screen_rows(),
      [&](int line) { return line < 0 ? rows.history_.blank(history + line) : rows.row(line).blank(); }, keep,
      [&](int line) -> const Row& { return rows.row(line); },
      [&](History& h, int a, int b) {
        for (int i = a; i < b; ++i) h.push_copied(rows.history_, i);
      }});
}

void Terminal::take_rows(const Terminal& from) {
  // What `from` lost in front of its rows is missing in front of them here.
  lost_ += from.main_rows_lost();
  const Grid& fg = from.main_;
  if (fg.cols() != cols()) {
    append_rows(copy_main_rows(from, static_cast<std::size_t>(fg.total_rows())));
    return;
  }
  const History& fh = fg.history();
  const int history = fh.size();
  append_from(RowSource{
      fg.cols(), history, fg.screen_rows(),
      [&](int line) { return line < 0 ? fh.blank(history + line) : fg.line(line).blank(); }, KeptLines{},
      [&](int line) -> const Row& { return fg.line(line); },
      [&](History& h, int a, int b) { h.append_shared(fh, a, b - a); }});
}

void Terminal::append_from(const RowSource& rows) {
  int first = -rows.history;
  int last = rows.screen - 1;
  while (first <= last && first < rows.keep.from && rows.blank(first)) ++first;
  while (last >= first && last > rows.keep.through && rows.blank(last)) --last;
  if (first > last) return;

  CursorState& c = cur();
  Grid& g = active();
  if (c.col > 0 || !g.screen(c.row).blank()) newline();
  c.col = 0;
  c.wrap_pending = false;

  const int count = last - first + 1;
  const int screen = g.screen_rows();
  int line = first;
  // When the rows fill the screen more than once and scroll into this
  // terminal's history, the ones that would only pass through the screen go
  // to the history directly, in their compact form when they have one.
  if (!alt_active_ && top_ == 0 && bottom_ == screen && g.max_history() > 0 && count >= screen) {
    g.scroll_up(0, screen, c.row, blank());
    c.row = 0;
    const int end = first + count - (screen - 1);
    History& h = g.history_mut();
    if (line < 0) {
      const int stop = std::min(end, 0);
      rows.to_history(h, rows.history + line, rows.history + stop);
      line = stop;
    }
    for (; line < end; ++line) h.push(rows.row(line));
    // The rows left end above the bottom row, which the last line feed
    // would have brought in blank.
    g.screen(screen - 1).reset(blank());
  }
  for (; line <= last; ++line) {
    put_row(rows.row(line));
    linefeed();
    c.col = 0;
    c.wrap_pending = false;
  }
}

}  // namespace quorvane::term
