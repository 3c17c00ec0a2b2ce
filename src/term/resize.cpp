// Terminal::resize: the main screen and its history reflow to the new width
// (rows joined by wrap marks form one line, which is cut again at the new
// width); the alternate screen is cut or padded. The screen window then moves
// like this: when it shrinks, rows above the cursor go into the history only
// as far as needed to keep the cursor visible, and rows at the bottom are
// dropped; when it grows, rows come back from the history, and blank rows are
// added at the bottom when the history runs out.
#include <algorithm>
#include <utility>
#include <vector>

#include "term/terminal.h"

namespace quorvane::term {

namespace {

struct TempRow {
  std::vector<Cell> cells;
  std::vector<Mark> marks;
};

struct Placed {
  int row = 0;
  int col = 0;
  bool pending = false;
};

class Rewrapper {
 public:
  Rewrapper(int new_cols, bool reflow) : cols_(new_cols), reflow_(reflow) {}

  // Cuts one logical line into rows. `cursor` and `screen_start` are offsets
  // into the line (or -1); their rows are reported through the out values.
  void emit_line(const std::vector<Cell>& line, const std::vector<Mark>& marks, int cursor, bool pending,
                 int screen_start, Placed* cursor_out, int* screen_row_out) {
    const int len = static_cast<int>(line.size());
    int pos = 0;
    std::size_t mi = 0;
    // Target offset to map for the cursor: with a pending wrap the cursor
    // sits on the last character written.
    const int cursor_at = cursor < 0 ? -1 : (pending && cursor > 0 ? cursor - 1 : cursor);
    do {
      const int start = pos;
      TempRow t;
      t.cells.assign(static_cast<std::size_t>(cols_), Cell{});
      int n = 0;
      bool lead = false;
      while (n < cols_ && pos < len) {
        const Cell& c = line[static_cast<std::size_t>(pos)];
        if (c.has(flags::kWideChar) && n == cols_ - 1) {
          if (reflow_) {
            Cell l;
            l.flags = flags::kLeadingWideCharSpacer;
            l.bg = c.bg;
            t.cells[static_cast<std::size_t>(n)] = l;
            lead = true;
          }
          break;
        }
        t.cells[static_cast<std::size_t>(n++)] = c;
        ++pos;
      }
      if (!reflow_) pos = len;  // cut: the rest of the row is dropped
      while (mi < marks.size() && marks[mi].col < pos) {
        const Mark& m = marks[mi++];
        if (m.col - start < cols_) t.marks.push_back(Mark{static_cast<std::uint16_t>(m.col - start), m.cp});
      }
      const bool more = reflow_ && pos < len;
      if (more || lead) t.cells[static_cast<std::size_t>(cols_ - 1)].flags |= flags::kWrapline;
      const int row_index = static_cast<int>(rows_.size());
      if (screen_start >= 0 && screen_start >= start && (screen_start < pos || !more)) {
        *screen_row_out = row_index;
        screen_start = -1;
      }
      rows_.push_back(std::move(t));
      if (cursor_at >= 0 && cursor_at >= start && (cursor_at < pos || !more)) {
        place_cursor(cursor_at - start, pending, row_index, cursor_out);
      }
      if (!more) break;
    } while (true);
  }

  std::vector<TempRow>& rows() { return rows_; }

 private:
  void place_cursor(int rel, bool pending, int row, Placed* out) {
    if (!reflow_) {
      out->row = row;
      out->col = std::min(rel, cols_ - 1);
      out->pending = pending && out->col == cols_ - 1;
      if (pending && !out->pending) ++out->col;
      return;
    }
    // Past the end of the text: further rows are added as needed.
    while (rel >= cols_) {
      rows_.push_back(TempRow{std::vector<Cell>(static_cast<std::size_t>(cols_)), {}});
      rel -= cols_;
      ++row;
    }
    out->row = row;
    out->col = rel;
    out->pending = false;
    if (pending) {
      if (rel == cols_ - 1) {
        out->pending = true;
      } else {
        out->col = rel + 1;
      }
    }
  }

  int cols_;
  bool reflow_;
  std::vector<TempRow> rows_;
};

// Number of leading cells of `r` that hold anything but default blanks.
int content_length(const Row& r) {
  for (int x = r.occupied() - 1; x >= 0; --x) {
    if (!r[x].is_default_blank() || r[x].marks != 0) return x + 1;
  }
  return 0;
}

}  // namespace

class Reflow {
 public:
  // Returns the rows left out in front: those the history's bound could
  // not hold once the lines were cut at the new width.
  static int resize_grid(Grid& g, int& cur_row, int& cur_col, bool& pending, bool reflow, int new_cols,
                         int new_rows) {
    const int cols = g.cols();
    const int history = g.history_size();
    const int cursor_abs = history + cur_row;
    Rewrapper w(new_cols, reflow);
    Placed cursor;
    int screen_row = 0;

    std::vector<Cell> line;
    std::vector<Mark> marks;
    line.reserve(static_cast<std::size_t>(cols));
    int line_cursor = -1;
    int line_screen = -1;
    for (int y = -history; y < g.screen_rows(); ++y) {
      const Row& r = g.line(y);
      const int abs = history + y;
      const bool wrapped = reflow && r.wrapped();
      int keep;
      if (wrapped) {
        keep = r[cols - 1].has(flags::kLeadingWideCharSpacer) ? cols - 1 : cols;
      } else {
        keep = content_length(r);
      }
      const int base = static_cast<int>(line.size());
      if (abs == cursor_abs) line_cursor = base + cur_col + (pending ? 1 : 0);
      if (y == 0) line_screen = base;
      for (int x = 0; x < keep; ++x) {
        Cell c = r[x];
        c.flags &= static_cast<std::uint16_t>(~flags::kWrapline);
        line.push_back(c);
      }
      for (const Mark& m : r.all_marks()) {
        if (m.col < keep) marks.push_back(Mark{static_cast<std::uint16_t>(base + m.col), m.cp});
      }
      if (!wrapped || y == g.screen_rows() - 1) {
        std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.col < b.col; });
        w.emit_line(line, marks, line_cursor, pending, line_screen, &cursor, &screen_row);
        line.clear();
        marks.clear();
        line_cursor = -1;
        line_screen = -1;
      }
    }

    std::vector<TempRow>& rows = w.rows();
    const int n = static_cast<int>(rows.size());
    const int old_screen_len = n - screen_row;
    int top = screen_row;
    if (old_screen_len > new_rows) {
      top = screen_row + std::max(0, (cursor.row - screen_row + 1) - new_rows);
    } else if (old_screen_len < new_rows) {
      top = std::max(0, screen_row - (new_rows - old_screen_len));
    }
    const int end = std::min(n, top + new_rows);
    const int hist_start = std::max(0, top - g.max_history());

    Grid out(new_cols, new_rows, g.max_history());
    for (int i = hist_start; i < top; ++i) {
      const TempRow& t = rows[static_cast<std::size_t>(i)];
      out.push_history(t.cells.data(), new_cols, t.marks.data(), t.marks.size());
    }
    for (int i = top; i < end; ++i) {
      const TempRow& t = rows[static_cast<std::size_t>(i)];
      Row& r = out.screen(i - top);
      std::copy(t.cells.begin(), t.cells.end(), r.writable(0, new_cols));
      r.assign_marks(t.marks);
    }
    g = std::move(out);

    cur_row = std::clamp(cursor.row - top, 0, new_rows - 1);
    cur_col = std::clamp(cursor.col, 0, new_cols - 1);
    pending = cursor.pending;
    return hist_start;
  }
};

void Terminal::resize(int cols, int rows) {
  cols = std::clamp(cols, 2, kMaxDimension);
  rows = std::clamp(rows, 1, kMaxDimension);
  if (cols == this->cols() && rows == screen_rows()) return;
  // The main grid is made anew: what its history dropped so far, and the
  // rows the reflow leaves out in front, stay counted.
  const std::uint64_t dropped = main_.history().dropped();
  const int cut =
      Reflow::resize_grid(main_, main_cursor_.row, main_cursor_.col, main_cursor_.wrap_pending, true, cols, rows);
  lost_ += dropped + static_cast<std::uint64_t>(cut);
  Reflow::resize_grid(alt_, alt_cursor_.row, alt_cursor_.col, alt_cursor_.wrap_pending, false, cols, rows);
  for (std::optional<CursorState>* s : {&main_saved_, &alt_saved_}) {
    if (!*s) continue;
    (*s)->row = std::min((*s)->row, rows - 1);
    (*s)->col = std::min((*s)->col, cols - 1);
    if ((*s)->col != cols - 1) (*s)->wrap_pending = false;
  }
  top_ = 0;
  bottom_ = rows;
  reset_tabs();
}

}  // namespace quorvane::term
