// One row of the grid. The cells live in storage owned by the grid; a row
// only points at them, so scrolling moves rows, never cells.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "term/cell.h"

namespace quorvane::term {

// A zero-width character attached to the cell in column `col`.
struct Mark {
  std::uint16_t col;
  char32_t cp;
};

class Row {
 public:
  Row() = default;
  Row(Cell* cells, std::uint16_t cols) : cells_(cells), cols_(cols) {}

  int cols() const { return cols_; }
  const Cell& operator[](int col) const { return cells_[col]; }
  Cell& operator[](int col) { return cells_[col]; }
  const Cell* begin() const { return cells_; }
  const Cell* end() const { return cells_ + cols_; }

  // The text of this row continues on the next row (the wrap mark sits on the
  // last cell, flags::kWrapline).
  bool wrapped() const { return cols_ > 0 && cells_[cols_ - 1].has(flags::kWrapline); }

  // The zero-width characters attached to the cell at `col`, in input order.
  std::u32string marks(int col) const {
    std::u32string out;
    if (cells_[col].marks == 0) return out;
    for (const Mark& m : marks_)
      if (m.col == col) out.push_back(m.cp);
    return out;
  }
  // Every zero-width character of the row, in input order.
  const std::vector<Mark>& all_marks() const { return marks_; }

  // Cells at [occupied(), cols()) are default blanks.
  int occupied() const { return occ_; }

  // ---- mutation (terminal internals) ----

  // Resets every cell to `blank`; only the occupied part is written when the
  // blank is the default one.
  void reset(const Cell& blank) {
    if (blank.is_default_blank()) {
      for (int i = 0; i < occ_; ++i) cells_[i] = blank;
      occ_ = 0;
    } else {
      for (int i = 0; i < cols_; ++i) cells_[i] = blank;
      occ_ = cols_;
    }
    marks_.clear();
  }
  // Resets the cells [from, to) to `blank`.
  void reset_range(int from, int to, const Cell& blank) {
    if (from >= to) return;
    if (blank.is_default_blank()) {
      const int end = to < occ_ ? to : occ_;
      for (int i = from; i < end; ++i) cells_[i] = blank;
      if (to >= occ_ && from < occ_) occ_ = static_cast<std::uint16_t>(from);
    } else {
      for (int i = from; i < to; ++i) cells_[i] = blank;
      if (to > occ_) occ_ = static_cast<std::uint16_t>(to);
    }
    drop_marks(from, to);
  }
  void touch(int end_col) {
    if (end_col > occ_) occ_ = static_cast<std::uint16_t>(end_col);
  }
  void set_occupied(int n) { occ_ = static_cast<std::uint16_t>(n); }
  void add_mark(int col, char32_t cp) {
    marks_.push_back(Mark{static_cast<std::uint16_t>(col), cp});
    ++cells_[col].marks;
  }
  // Removes the marks of the cells [from, to).
  void drop_marks(int from, int to) {
    if (marks_.empty()) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < marks_.size(); ++r) {
      if (marks_[r].col >= from && marks_[r].col < to) continue;
      marks_[w++] = marks_[r];
    }
    marks_.resize(w);
    for (int c = from; c < to; ++c) cells_[c].marks = 0;
  }
  // Moves the marks of the cells [from, to) by `delta` columns (cells moved
  // by insert/delete); marks moved outside [0, cols) are dropped.
  void shift_marks(int from, int to, int delta) {
    if (marks_.empty()) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < marks_.size(); ++r) {
      Mark m = marks_[r];
      if (m.col >= from && m.col < to) {
        const int nc = m.col + delta;
        if (nc < 0 || nc >= cols_) continue;
        m.col = static_cast<std::uint16_t>(nc);
      }
      marks_[w++] = m;
    }
    marks_.resize(w);
  }
  // Replaces the marks; the cells' mark counts must already match them.
  void assign_marks(std::vector<Mark> m) { marks_ = std::move(m); }
  bool has_marks() const { return !marks_.empty(); }
  Cell* data() { return cells_; }

 private:
  Cell* cells_ = nullptr;
  std::uint16_t cols_ = 0;
  std::uint16_t occ_ = 0;
  std::vector<Mark> marks_;
};

}  // namespace quorvane::term
