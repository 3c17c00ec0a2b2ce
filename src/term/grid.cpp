/*
 * Keeps one screen's rows as Row objects over a single raw allocation that holds the screen rows
 * plus two scratch rows for decoded history. Screen row y maps to ring_[(start_ + y) mod rows], so
 * a full-screen scroll moves start_ and resets the row that wraps to the bottom. Scrolls of a
 * partial region swap rows inside it instead. History rows are decoded on demand into the scratch
 * rows.
 */
#include "term/grid.h"

#include <algorithm>
#include <utility>

namespace quorvane::term {

Grid::Grid(int cols, int rows, int max_history) : cols_(cols), rows_(rows), history_(max_history) {
  const std::size_t ncols = static_cast<std::size_t>(cols);
  const std::size_t nrows = static_cast<std::size_t>(rows) + 2;
  storage_ = Storage(static_cast<Cell*>(::operator new(nrows * ncols * sizeof(Cell))));
  ring_.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    ring_.emplace_back(storage_.get() + static_cast<std::size_t>(i) * ncols, static_cast<std::uint16_t>(cols));
  }
  for (int i = 0; i < 2; ++i) {
    scratch_[i] = Row(storage_.get() + static_cast<std::size_t>(rows + i) * ncols, static_cast<std::uint16_t>(cols));
  }
}

const Row& Grid::line(int y) const {
  if (y >= 0) {
    std::size_t j = start_ + static_cast<std::size_t>(y);
    if (j >= ring_.size()) j -= ring_.size();
    return ring_[j];
  }
  // id counts every record ever pushed, so it stays tied to one row as the history grows or drops
  // rows. For example, with size 100 and pushed 250, y = -1 gives i = 99 and id 249.
  const int i = history_.size() + y;
  const std::uint64_t id = history_.pushed() - static_cast<std::uint64_t>(history_.size()) + static_cast<std::uint64_t>(i);
  for (int k = 0; k < 2; ++k) {
    if (scratch_id_[k] == id) return scratch_[k];
  }
  // A miss overwrites the older scratch row, so the last two rows read stay valid.
  const int k = scratch_next_;
  scratch_next_ ^= 1;
  history_.decode(i, scratch_[k]);
  scratch_id_[k] = id;
  return scratch_[k];
}

void Grid::rotate_up(const Cell& blank) {
  if (++start_ == ring_.size()) start_ = 0;
  screen(rows_ - 1).reset(blank);
}

void Grid::scroll_up(int top, int bottom, int n, const Cell& blank) {
  if (top < 0) top = 0;
  if (bottom > rows_) bottom = rows_;
  if (top >= bottom || n <= 0) return;
  n = std::min(n, bottom - top);
  if (top == 0 && bottom == rows_) {
    for (int k = 0; k < n; ++k) {
      // The top row must reach the history before rotate_up resets it as the new bottom row.
      history_.push(screen(0));
      rotate_up(blank);
    }
    return;
  }
  scroll_up_in_place(top, bottom, n, blank);
}

void Grid::scroll_up_in_place(int top, int bottom, int n, const Cell& blank) {
  if (top < 0) top = 0;
  if (bottom > rows_) bottom = rows_;
  if (top >= bottom || n <= 0) return;
  n = std::min(n, bottom - top);
  if (top == 0 && bottom == rows_) {
    for (int k = 0; k < n; ++k) rotate_up(blank);
    return;
  }
  // With top 2, bottom 5 and n 1, this swaps rows 2↔3 and 3↔4, then resets row 4.
  for (int y = top; y + n < bottom; ++y) std::swap(screen(y), screen(y + n));
  for (int y = bottom - n; y < bottom; ++y) screen(y).reset(blank);
}

void Grid::scroll_down(int top, int bottom, int n, const Cell& blank) {
  if (top < 0) top = 0;
  if (bottom > rows_) bottom = rows_;
  if (top >= bottom || n <= 0) return;
  n = std::min(n, bottom - top);
  for (int y = bottom - 1; y - n >= top; --y) std::swap(screen(y), screen(y - n));
  for (int y = top; y < top + n; ++y) screen(y).reset(blank);
}

}  // namespace quorvane::term
