// Putting older rows in front of what the main screen holds (the text a tab
// carries across a rebuild or a restart, shown behind what its new program
// printed since): always on the main screen and its history, never over a
// full-screen program's display on the alternate screen.
//
// Both parts go through append_from, which writes rows one after the other
// and drops blank rows at their start and their end. Of `earlier` it keeps
// every row from its first written one to its last. Of what the program
// printed it keeps, besides that, the rows the program may still write to
// where they are: every row of its screen from the top down to its cursor
// (or to its last written row when that is lower), blank ones included, so
// the program's layout (a footer drawn low, blank rows it reserved, the
// cursor moved back up) comes back whole, and what it writes afterwards at
// its cursor or on the rows it drew lands on its own rows, never on
// `earlier`'s. Only blank history rows at the start and blank
// screen rows below both its cursor and its last written row are dropped.
#include <algorithm>
#include <optional>

#include "term/rows_copy.h"
#include "term/terminal.h"

namespace quorvane::term {

namespace {

// The newest line of the copy that holds anything (Terminal::row numbering),
// none when all are blank.
std::optional<int> last_written_line(const RowsCopy& rows) {
  for (int line = rows.screen_rows() - 1; line >= -rows.history_size(); --line) {
    if (!rows.row(line).blank()) return line;
  }
  return std::nullopt;
}

}  // namespace

void Terminal::put_in_front(const Terminal& earlier) {
  // The main screen is made the active one for the work, with the whole
  // screen as its scroll region and without origin mode, and the
  // alternate screen's state is put back unchanged afterwards.
  const bool alt = alt_active_;
  const int top = top_;
  const int bottom = bottom_;
  const bool origin = main_cursor_.origin;
  alt_active_ = false;
  top_ = 0;
  bottom_ = main_.screen_rows();
  main_cursor_.origin = false;
  put_in_front_of_main(earlier);
  main_cursor_.origin = origin;
  top_ = top;
  bottom_ = bottom;
  alt_active_ = alt;
}

void Terminal::put_in_front_of_main(const Terminal& earlier) {
  const RowsCopy since = copy_rows(*this, static_cast<std::size_t>(total_rows()));
  const std::optional<int> last = last_written_line(since);
  // An empty grid has nothing to keep behind the rows.
  if (!last) {
    take_rows(earlier);
    return;
  }
  const CursorPos cursor = this->cursor();
  const Pen pen = this->pen();
  set_pen(Pen{});
  // Every row is taken out, to come back behind `earlier`'s: not a loss
  // (nor pushed through the history, whose bound would count drops).
  main_.clear_history();
  const Cell b = blank();
  for (int y = 0; y < main_.screen_rows(); ++y) main_.screen(y).reset(b);
  goto_pos(0, 0);
  take_rows(earlier);
  set_pen(Pen{});
  // The program's screen rows from the top down to its cursor (or to its
  // last written row) come back whole, blank ones included.
  const int kept_last = std::max(*last, cursor.row);
  append_rows(since, KeptLines{0, kept_last});
  // append_rows leaves the cursor at the start of the row after the last
  // one; the program's cursor was `below` rows under that last one (none or
  // fewer than none: it is on or above it).
  const int below = cursor.row - kept_last;
  int row = this->cursor().row - 1 + below;
  const int last_row = screen_rows() - 1;
  if (row > last_row) {
    goto_pos(last_row, 0);
    for (; row > last_row; --row) linefeed();
  }
  goto_pos(std::max(row, 0), cursor.col);
  set_pen(pen);
}

}  // namespace quorvane::term
