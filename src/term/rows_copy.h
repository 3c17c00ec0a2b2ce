// A self-contained copy of a terminal's newest rows, taken in one quick pass
// while the caller holds the terminal's lock (history rows stay in their
// compact form, screen rows are copied cell by cell), so that writing them out
// as text happens after the lock is released. It reads like the terminal:
// the same line numbers, size and cursor, over the copied rows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "term/cell.h"
#include "term/history.h"
#include "term/row.h"
#include "term/terminal.h"

namespace quorvane::term {

class RowsCopy {
 public:
  RowsCopy() = default;
  RowsCopy(RowsCopy&&) noexcept = default;
  RowsCopy& operator=(RowsCopy&&) noexcept = default;
  RowsCopy(const RowsCopy&) = delete;
  RowsCopy& operator=(const RowsCopy&) = delete;

  int cols() const { return cols_; }
  int screen_rows() const { return static_cast<int>(screen_.size()); }
  // History rows copied above the screen.
  int history_size() const { return history_.size(); }
  // Copied history plus screen rows.
  int total_rows() const { return history_size() + screen_rows(); }
  CursorPos cursor() const { return cursor_; }
  // The terminal's feed generation when the copy was taken.
  std::uint64_t feed_generation() const { return feed_generation_; }
  // Row by line number as Terminal::row counts them, down to -history_size().
  // A history row is decoded into one of two scratch rows: the reference
  // stays valid until two more history rows have been read.
  const Row& row(int line) const;

 private:
  friend RowsCopy copy_grid_rows(const Grid& grid, CursorPos cursor, std::uint64_t feed_generation, std::size_t limit);
  friend class Terminal;  // Terminal::append_rows reads the compact history rows

  int cols_ = 0;
  CursorPos cursor_;
  std::uint64_t feed_generation_ = 0;
  HistorySlice history_;
  // Cell storage of the screen rows and the two scratch rows; moving the
  // vector keeps the buffer the rows point into.
  std::vector<Cell> cells_;
  std::vector<Row> screen_;
  mutable Row scratch_[2];
  mutable int scratch_line_[2] = {0, 0};  // 0: holds no history row
  mutable int scratch_next_ = 0;
};

// Copies the newest `limit` rows of the terminal's active screen: every
// screen row, and history rows up to the limit (the rows a text export or a
// screen render with that limit reads). The caller holds the terminal.
RowsCopy copy_rows(const Terminal& terminal, std::size_t limit);

// The same with the main screen's rows and cursor, whichever screen is
// active: the text a tab keeps (its history, and what the shell shows once a
// full-screen program has left the alternate screen).
RowsCopy copy_main_rows(const Terminal& terminal, std::size_t limit);

// The rows of one screen of a terminal (copy_rows, copy_main_rows).
RowsCopy copy_grid_rows(const Grid& grid, CursorPos cursor, std::uint64_t feed_generation, std::size_t limit);

}  // namespace quorvane::term
