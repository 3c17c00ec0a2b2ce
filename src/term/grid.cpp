#include "term/grid.h"

#include <algorithm>
#include <utility>

namespace quorvane::term {

namespace {
// Rows per storage block: one allocation per this many rows of history.
constexpr std::size_t kBlockRows = 256;
}  // namespace

Grid::Grid(int cols, int rows, int max_history) : cols_(cols), rows_(rows), max_history_(max_history) {
  ring_.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) ring_.push_back(new_row());
}

Grid Grid::empty_for_build(int cols, int rows, int max_history) {
  Grid g(cols, 0, max_history);
  g.rows_ = rows;
  return g;
}

Row Grid::new_row() {
  Cell* cells;
  if (!free_rows_.empty()) {
    cells = free_rows_.back();
    free_rows_.pop_back();
  } else {
    if (block_used_ == block_rows_) {
      // The first block holds the screen; later blocks grow the history.
      block_rows_ = blocks_.empty() ? static_cast<std::size_t>(rows_) : kBlockRows;
      // Left uninitialised: a row's cells are written before they are read
      // (Row keeps cells past its occupied part blank by definition).
      blocks_.push_back(CellBlock(static_cast<Cell*>(::operator new(block_rows_ * static_cast<std::size_t>(cols_) * sizeof(Cell)))));
      block_used_ = 0;
    }
    cells = blocks_.back().get() + block_used_ * static_cast<std::size_t>(cols_);
    ++block_used_;
  }
  return Row(cells, static_cast<std::uint16_t>(cols_));
}

void Grid::release(Row& r) { free_rows_.push_back(r.storage()); }

void Grid::scroll_up(int top, int bottom, int n, const Cell& blank) {
  if (top < 0) top = 0;
  if (bottom > rows_) bottom = rows_;
  if (top >= bottom || n <= 0) return;
  n = std::min(n, bottom - top);
  if (top == 0 && bottom == rows_) {
    for (int k = 0; k < n; ++k) {
      if (history_ < max_history_) {
        Row r = new_row();
        r.reset(blank);
        // Growing happens only before the ring first fills, so start_ is 0.
        ring_.push_back(std::move(r));
        ++history_;
      } else {
        if (++start_ == ring_.size()) start_ = 0;
        line(rows_ - 1).reset(blank);
      }
    }
    return;
  }
  for (int y = top; y + n < bottom; ++y) std::swap(line(y), line(y + n));
  for (int y = bottom - n; y < bottom; ++y) line(y).reset(blank);
}

void Grid::scroll_up_in_place(int top, int bottom, int n, const Cell& blank) {
  if (top < 0) top = 0;
  if (bottom > rows_) bottom = rows_;
  if (top >= bottom || n <= 0) return;
  n = std::min(n, bottom - top);
  if (top == 0 && bottom == rows_ && history_ == 0 && max_history_ == 0) {
    scroll_up(top, bottom, n, blank);
    return;
  }
  for (int y = top; y + n < bottom; ++y) std::swap(line(y), line(y + n));
  for (int y = bottom - n; y < bottom; ++y) line(y).reset(blank);
}

void Grid::scroll_down(int top, int bottom, int n, const Cell& blank) {
  if (top < 0) top = 0;
  if (bottom > rows_) bottom = rows_;
  if (top >= bottom || n <= 0) return;
  n = std::min(n, bottom - top);
  for (int y = bottom - 1; y - n >= top; --y) std::swap(line(y), line(y - n));
  for (int y = top; y < top + n; ++y) line(y).reset(blank);
}

void Grid::clear_history() {
  if (history_ == 0) return;
  std::vector<Row> keep;
  keep.reserve(static_cast<std::size_t>(rows_));
  for (int y = 0; y < rows_; ++y) keep.push_back(std::move(line(y)));
  for (int y = -history_; y < 0; ++y) release(line(y));
  ring_ = std::move(keep);
  start_ = 0;
  history_ = 0;
}

Row& Grid::build_push() {
  if (ring_.size() >= static_cast<std::size_t>(rows_ + max_history_)) {
    // Full: recycle the oldest row.
    Row& r = ring_[start_];
    r.reset(Cell{});
    if (++start_ == ring_.size()) start_ = 0;
    return at(ring_.size() - 1);
  }
  // Growing: start_ is 0 while the ring has not filled.
  ring_.push_back(new_row());
  return ring_.back();
}

void Grid::finish_build() {
  while (ring_.size() < static_cast<std::size_t>(rows_)) {
    ring_.push_back(new_row());
  }
  history_ = static_cast<int>(ring_.size()) - rows_;
}

}  // namespace quorvane::term
