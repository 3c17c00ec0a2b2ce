/*
 * Builds RowsCopy snapshots and serves their rows by terminal line number. copy_grid_rows keeps
 * the newest history rows in compact form and copies each screen row's occupied cells and marks
 * into one cell buffer, which also holds two spare rows. row() returns screen rows directly. It
 * decodes history rows on demand into those two spare rows, taking them in turn.
 */
#include "term/rows_copy.h"

#include <algorithm>
#include <cstring>

namespace quorvane::term {

const Row& RowsCopy::row(int line) const {
  // Lines at or above zero are screen rows, which stay valid for the copy's lifetime.
  if (line >= 0) return screen_[static_cast<std::size_t>(line)];
  // A scratch line of 0 marks an empty slot, and only negative lines reach here, so an empty slot
  // never matches.
  for (int k = 0; k < 2; ++k) {
    if (scratch_line_[k] == line) return scratch_[k];
  }
  const int k = scratch_next_;
  // Alternating slots keep the previously decoded row valid, which lets a caller hold two history
  // rows at once.
  scratch_next_ ^= 1;
  // With 5 copied history rows, line -1 decodes index 4 (the newest) and line -5 decodes index 0.
  history_.decode(history_.size() + line, scratch_[k]);
  scratch_line_[k] = line;
  return scratch_[k];
}

RowsCopy copy_grid_rows(const Grid& g, CursorPos cursor, std::uint64_t feed_generation, std::size_t limit) {
  RowsCopy c;
  c.cols_ = g.cols();
  c.cursor_ = cursor;
  c.feed_generation_ = feed_generation;
  const int screen = g.screen_rows();
  const int total = std::max(g.total_rows(), screen);
  // With 24 screen rows, 1000 total and a limit of 100, n is 100 and 76 history rows are copied. A
  // limit below 24 still copies every screen row and no history.
  const std::size_t n = std::min<std::size_t>(limit, static_cast<std::size_t>(total));
  const int history = n > static_cast<std::size_t>(screen) ? static_cast<int>(n - static_cast<std::size_t>(screen)) : 0;
  c.history_ = g.history().copy_rows(g.history().size() - history, history);

  const std::size_t cols = static_cast<std::size_t>(c.cols_);
  // Two extra rows of cells at the end back the scratch rows.
  c.cells_.resize((static_cast<std::size_t>(screen) + 2) * cols);
  c.screen_.reserve(static_cast<std::size_t>(screen));
  std::vector<Mark> marks;
  for (int y = 0; y < screen; ++y) {
    const Row& src = g.line(y);
    Row& dst = c.screen_.emplace_back(c.cells_.data() + static_cast<std::size_t>(y) * cols,
                                      static_cast<std::uint16_t>(c.cols_));
    const int occupied = std::min(src.occupied(), c.cols_);
    // Starting at 0 this only raises the occupied count and writes no blanks. Cells past it read
    // as blanks, so only the occupied prefix is copied.
    Cell* cells = dst.writable(0, occupied);
    if (occupied > 0) std::memcpy(cells, src.storage(), static_cast<std::size_t>(occupied) * sizeof(Cell));
    if (src.has_marks()) {
      marks.assign(src.all_marks().begin(), src.all_marks().end());
      // The cells were copied first, so their mark counts already match the marks assigned here.
      dst.assign_marks(marks);
    }
  }
  for (int k = 0; k < 2; ++k) {
    c.scratch_[k] = Row(c.cells_.data() + (static_cast<std::size_t>(screen) + static_cast<std::size_t>(k)) * cols,
                        static_cast<std::uint16_t>(c.cols_));
  }
  return c;
}

RowsCopy copy_rows(const Terminal& t, std::size_t limit) {
  return copy_grid_rows(t.alt_screen_active() ? t.alt_grid() : t.main_grid(), t.cursor(), t.feed_generation(), limit);
}

RowsCopy copy_main_rows(const Terminal& t, std::size_t limit) {
  return copy_grid_rows(t.main_grid(), t.main_cursor(), t.feed_generation(), limit);
}

}  // namespace quorvane::term
