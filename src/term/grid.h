// The rows of one screen, kept in a ring, and its scrollback. Scrolling the
// whole screen moves the ring's start: a line feed at the bottom costs O(1) in
// rows and never moves cells; the row leaving the top is appended to the
// compact history (history.h) and its storage becomes the new bottom row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "term/history.h"
#include "term/row.h"

namespace quorvane::term {

class Grid {
 public:
  // cols and rows >= 1 and <= 65535; max_history >= 0.
  Grid(int cols, int rows, int max_history);

  Grid(Grid&&) = default;
  Grid& operator=(Grid&&) = default;

  int cols() const { return cols_; }
  int screen_rows() const { return rows_; }
  int history_size() const { return history_.size(); }
  int max_history() const { return history_.max_rows(); }
  int total_rows() const { return history_size() + rows_; }

  // Screen row y (0 .. screen_rows()-1), to read or write.
  Row& screen(int y) {
    std::size_t j = start_ + static_cast<std::size_t>(y);
    if (j >= ring_.size()) j -= ring_.size();
    return ring_[j];
  }
  // Any row by line number: 0 .. screen_rows()-1 the screen, -1 the newest
  // history row down to -history_size() the oldest. A history row is decoded
  // into one of two scratch rows: the reference stays valid until history
  // rows are read twice more, or the grid changes.
  const Row& line(int y) const;

  // Scrolls the screen rows [top, bottom) up by n: the top rows leave (into
  // the history when the region is the whole screen) and n rows reset to
  // `blank` appear at the bottom.
  void scroll_up(int top, int bottom, int n, const Cell& blank);
  // Like scroll_up, but the rows that leave are dropped, never kept in history.
  void scroll_up_in_place(int top, int bottom, int n, const Cell& blank);
  // Scrolls the screen rows [top, bottom) down by n; n blank rows appear at top.
  void scroll_down(int top, int bottom, int n, const Cell& blank);

  // Appends a row to the history (used when a grid is rebuilt on resize).
  void push_history(const Cell* cells, int n, const Mark* marks, std::size_t nmarks) {
    history_.push(cells, n, marks, nmarks);
  }
  // Drops every history row.
  void clear_history() { history_.clear(); }
  // Bytes held by the history.
  std::size_t history_memory() const { return history_.memory(); }
  const History& history() const { return history_; }
  History& history_mut() { return history_; }

 private:
  struct StorageFree {
    void operator()(Cell* p) const { ::operator delete(p); }
  };
  using Storage = std::unique_ptr<Cell, StorageFree>;

  // Rotates the whole screen up by one row: the top row becomes the bottom.
  void rotate_up(const Cell& blank);

  int cols_;
  int rows_;
  History history_;
  std::vector<Row> ring_;  // rows_ rows; start_ is the top screen row
  std::size_t start_ = 0;
  // Cell storage of the screen rows and of the two scratch rows for decoded
  // history rows. Left uninitialised: a row's cells are written before they
  // are read (cells past a row's occupied part read as blanks).
  Storage storage_;
  mutable Row scratch_[2];
  mutable std::uint64_t scratch_id_[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  mutable int scratch_next_ = 0;
};

}  // namespace quorvane::term
