// The rows of one screen and its scrollback, kept in a ring: scrolling the
// whole screen moves the ring's start, so a line feed at the bottom costs O(1)
// and never moves cells. Scrollback rows are created as history grows (memory
// in proportion to the lines held) and recycled once the history is full.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "term/row.h"

namespace quorvane::term {

class Grid {
 public:
  // cols and rows >= 1 and <= 65535; max_history >= 0.
  Grid(int cols, int rows, int max_history);

  // A grid without rows, to be filled with build_push() and finish_build().
  static Grid empty_for_build(int cols, int rows, int max_history);

  Grid(Grid&&) = default;
  Grid& operator=(Grid&&) = default;

  int cols() const { return cols_; }
  int screen_rows() const { return rows_; }
  int history_size() const { return history_; }
  int max_history() const { return max_history_; }
  int total_rows() const { return history_ + rows_; }

  // Rows by line number: 0 .. screen_rows()-1 are the screen, -1 the newest
  // history row, -history_size() the oldest.
  Row& line(int y) { return at(static_cast<std::size_t>(history_ + y)); }
  const Row& line(int y) const { return at(static_cast<std::size_t>(history_ + y)); }

  // Scrolls the screen rows [top, bottom) up by n: the top rows leave (into
  // the history when the region is the whole screen) and n rows reset to
  // `blank` appear at the bottom.
  void scroll_up(int top, int bottom, int n, const Cell& blank);
  // Like scroll_up, but the rows that leave are dropped, never kept in history.
  void scroll_up_in_place(int top, int bottom, int n, const Cell& blank);
  // Scrolls the screen rows [top, bottom) down by n; n blank rows appear at top.
  void scroll_down(int top, int bottom, int n, const Cell& blank);

  // Drops every history row.
  void clear_history();

  // Appends a fresh default-blank row at the end (used while building a grid
  // row by row); the oldest history row is dropped when the ring is full.
  // Counts it as a screen row until finish_build().
  Row& build_push();
  // Ends a build: the newest `rows` rows become the screen, any rows before
  // them the history (at most max_history, oldest dropped), and missing screen
  // rows are added as blanks at the bottom.
  void finish_build();

 private:
  Row& at(std::size_t i) {
    std::size_t j = start_ + i;
    if (j >= ring_.size()) j -= ring_.size();
    return ring_[j];
  }
  const Row& at(std::size_t i) const {
    std::size_t j = start_ + i;
    if (j >= ring_.size()) j -= ring_.size();
    return ring_[j];
  }
  Row new_row();
  void release(Row& r);

  int cols_;
  int rows_;
  int max_history_;
  int history_ = 0;
  // ring_.size() == history_ + rows_ at all times; start_ is the oldest row.
  std::vector<Row> ring_;
  std::size_t start_ = 0;

  // Cell storage, handed out row by row from blocks.
  struct BlockFree {
    void operator()(Cell* p) const { ::operator delete(p); }
  };
  using CellBlock = std::unique_ptr<Cell, BlockFree>;
  std::vector<CellBlock> blocks_;
  std::size_t block_used_ = 0;     // rows handed out of the newest block
  std::size_t block_rows_ = 0;     // rows in the newest block
  std::vector<Cell*> free_rows_;   // storage of dropped rows, reused first
};

}  // namespace quorvane::term
