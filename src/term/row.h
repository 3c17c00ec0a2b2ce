// One row of the grid. The cells live in storage owned by the grid; a row
// only points at them, so scrolling moves rows, never cells.
#pragma once

#include <algorithm>
#include <cstddef>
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

// The marks of one row: the first two inline (so rows with an occasional
// combining character or variation selector cost no allocation), more on the heap.
class MarkList {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Mark* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  Mark* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const Mark* begin() const { return data(); }
  const Mark* end() const { return data() + size_; }
  const Mark& operator[](std::size_t i) const { return data()[i]; }
  Mark& operator[](std::size_t i) { return data()[i]; }
  void push_back(const Mark& m) {
    if (heap_.empty() && size_ < kInline) {
      inline_[size_++] = m;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.resize(size_);
    heap_.push_back(m);
    ++size_;
  }
  // Keeps the first n marks (n <= size()).
  void truncate(std::size_t n) {
    if (!heap_.empty() && n <= kInline) {
      std::copy(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(n), inline_);
      heap_.clear();
    }
    size_ = n;
  }
  void clear() {
    heap_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kInline = 2;
  Mark inline_[kInline] = {};
  std::size_t size_ = 0;
  std::vector<Mark> heap_;  // holds every mark once more than kInline were added
};

// One row. Cells at [occupied(), cols()) are default blanks; their storage
// is not kept up to date (a reset row costs nothing until it is written), so
// reads go through operator[] and writes through writable() or mut().
class Row {
 public:
  Row() = default;
  Row(Cell* cells, std::uint16_t cols) : cells_(cells), cols_(cols) {}

  int cols() const { return cols_; }
  const Cell& operator[](int col) const { return col < occ_ ? cells_[col] : kBlank; }

  // The text of this row continues on the next row (the wrap mark sits on the
  // last cell, flags::kWrapline).
  bool wrapped() const { return (*this)[cols_ - 1].has(flags::kWrapline); }

  // The zero-width characters attached to the cell at `col`, in input order.
  std::u32string marks(int col) const {
    std::u32string out;
    if ((*this)[col].marks == 0) return out;
    for (const Mark& m : marks_)
      if (m.col == col) out.push_back(m.cp);
    return out;
  }
  // Every zero-width character of the row, in input order.
  const MarkList& all_marks() const { return marks_; }

  // Columns at and after this one hold default blanks.
  int occupied() const { return occ_; }

  // ---- mutation (terminal internals) ----

  // The cells [from, to) made ready to be overwritten (the base pointer of
  // the row is returned; cells before `from` stay as they are).
  Cell* writable(int from, int to) {
    if (from > occ_) std::fill(cells_ + occ_, cells_ + from, kBlank);
    if (to > occ_) occ_ = static_cast<std::uint16_t>(to);
    return cells_;
  }
  // One cell to change in place (blank if it was past the occupied part).
  Cell& mut(int col) { return writable(col + 1, col + 1)[col]; }
  // Every cell made valid, to be moved around (insert, delete).
  Cell* materialize() {
    if (occ_ < cols_) {
      std::fill(cells_ + occ_, cells_ + cols_, kBlank);
      occ_ = cols_;
    }
    return cells_;
  }

  // Resets every cell to `blank`.
  void reset(const Cell& blank) {
    if (blank.is_default_blank()) {
      occ_ = 0;
    } else {
      std::fill(cells_, cells_ + cols_, blank);
      occ_ = cols_;
    }
    marks_.clear();
  }
  // Resets the cells [from, to) to `blank`.
  void reset_range(int from, int to, const Cell& blank) {
    if (from >= to) return;
    drop_marks(from, to);
    if (blank.is_default_blank()) {
      if (to >= occ_) {
        if (from < occ_) occ_ = static_cast<std::uint16_t>(from);
      } else {
        std::fill(cells_ + from, cells_ + to, blank);
      }
    } else {
      std::fill(writable(from, to) + from, cells_ + to, blank);
    }
  }
  void add_mark(int col, char32_t cp) {
    marks_.push_back(Mark{static_cast<std::uint16_t>(col), cp});
    ++mut(col).marks;
  }
  // Removes the marks of the cells [from, to).
  void drop_marks(int from, int to) {
    if (marks_.empty()) return;
    // A cell's count says whether marks sit on it (none past the occupied part).
    const int stop = to < occ_ ? to : occ_;
    int c = from < 0 ? 0 : from;
    while (c < stop && cells_[c].marks == 0) ++c;
    if (c >= stop) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < marks_.size(); ++r) {
      if (marks_[r].col >= from && marks_[r].col < to) continue;
      marks_[w++] = marks_[r];
    }
    marks_.truncate(w);
    const int end = to < occ_ ? to : occ_;
    for (int c = from; c < end; ++c) cells_[c].marks = 0;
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
    marks_.truncate(w);
  }
  // Replaces the marks; the cells' mark counts must already match them.
  void assign_marks(const std::vector<Mark>& m) {
    marks_.clear();
    for (const Mark& x : m) marks_.push_back(x);
  }
  bool has_marks() const { return !marks_.empty(); }
  // Whether the row shows nothing: default blanks only, no marks.
  bool blank() const {
    if (has_marks()) return false;
    for (int x = 0; x < occupied(); ++x) {
      if (!(*this)[x].is_default_blank()) return false;
    }
    return true;
  }
  // The storage, for the grid that owns it.
  Cell* storage() const { return cells_; }

 private:
  static constexpr Cell kBlank{};

  Cell* cells_ = nullptr;
  std::uint16_t cols_ = 0;
  std::uint16_t occ_ = 0;
  MarkList marks_;
};

}  // namespace quorvane::term
