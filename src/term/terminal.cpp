/*
 * Carries out Terminal's printing, C0 controls, cursor motion, erasing and in-row editing on the
 * active grid, through the cursor state from cur() and the grid from active(). The cursor stays
 * inside the screen and mostly inside the scroll region [top_, bottom_), with bottom_ exclusive. A
 * character landing in the last column sets wrap_pending instead of advancing, so the next
 * printable either wraps (autowrap) or overwrites that column. print_ascii and print_run are fast
 * paths that hand charsets, insert mode, zero widths and wrapping to print() and write_cell.
 * Before cells are overwritten, clear_split_wide blanks the orphaned halves of wide characters and
 * drops marks.
 */
#include "term/terminal.h"

#include "term/private_modes.h"
#include "term/width.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::term {

namespace {

constexpr int kTabWidth = 8;

// Values are clamped to [lo, kMaxDimension].
int clamp_dim(int v, int lo) { return std::clamp(v, lo, kMaxDimension); }

// DEC special graphics (line drawing) for 0x5f..0x7e.
constexpr char32_t kSpecialGraphics[32] = {
    U' ',      U'\u25c6', U'\u2592', U'\u2409', U'\u240c', U'\u240d', U'\u240a', U'\u00b0',
    U'\u00b1', U'\u2424', U'\u240b', U'\u2518', U'\u2510', U'\u250c', U'\u2514', U'\u253c',
    U'\u23ba', U'\u23bb', U'\u2500', U'\u23bc', U'\u23bd', U'\u251c', U'\u2524', U'\u2534',
    U'\u252c', U'\u2502', U'\u2264', U'\u2265', U'\u03c0', U'\u2260', U'\u00a3', U'\u00b7',
};

}  // namespace

// Columns are forced to at least 2 and rows to at least 1. The alternate screen keeps no
// scrollback, and a negative scrollback counts as 0.
Terminal::Terminal(int cols, int rows, std::shared_ptr<EventListener> listener, int scrollback)
    : listener_(std::move(listener)),
      main_(clamp_dim(cols, 2), clamp_dim(rows, 1), std::max(scrollback, 0)),
      alt_(clamp_dim(cols, 2), clamp_dim(rows, 1), 0) {
  // bottom_ is exclusive, so the scroll region starts at the full screen height.
  bottom_ = main_.screen_rows();
  reset_tabs();
  // DEC private modes 7 (autowrap) and 25 (cursor visible) start enabled.
  private_modes_ = (1u << detail::mode_bit(7)) | (1u << detail::mode_bit(25));
}

bool Terminal::mode(PrivateMode m) const {
  const int bit = detail::mode_bit(static_cast<int>(m));
  // mode_bit gives a negative value for untracked modes, which then always read as off.
  return bit >= 0 && (private_modes_ & (1u << bit)) != 0;
}

// Erased cells take the pen's background colour. Only a fully default cell lets Row::reset skip
// writing storage.
Cell Terminal::blank() const {
  Cell c;
  c.bg = cur().pen.bg;
  return c;
}

void Terminal::emit(EventKind kind, std::string text, int index) {
  // Without a listener, events are silently dropped.
  if (!listener_) return;
  listener_->send_event(Event{kind, std::move(text), index});
}

void Terminal::reset_tabs() {
  tabs_.assign(static_cast<std::size_t>(cols()), false);
  // Stops fall every 8 columns starting at column 8, not 0. With 80 columns they are 8, 16, ...,
  // 72.
  for (int c = kTabWidth; c < cols(); c += kTabWidth) tabs_[c] = true;
}

// ---------------------------------------------------------------- printing

void Terminal::wrapline() {
  CursorState& c = cur();
  Grid& g = active();
  Row& r = g.screen(c.row);
  // The wrap flag sits on the row's last cell, which is where Row::wrapped reads it.
  r.mut(g.cols() - 1).flags |= flags::kWrapline;
  c.col = 0;
  c.wrap_pending = false;
  // At the bottom of the scroll region the region scrolls. Elsewhere the cursor moves down, except
  // on the screen's last row below the region, where it stays put.
  if (c.row + 1 == bottom_) {
    g.scroll_up(top_, bottom_, 1, blank());
  } else if (c.row + 1 < g.screen_rows()) {
    ++c.row;
  }
}

// Before the cells [from, to) are overwritten: a wide character cut in half
// loses its other half.
void Terminal::clear_split_wide(Row& r, int from, int to) {
  // Reads go through the const view, so cells past the occupied part read as blanks without being
  // materialized.
  const Row& cr = r;
  // Overwriting a spacer orphans its head at from-1, which becomes a plain space.
  if (cr[from].has(flags::kWideCharSpacer) && from > 0) {
    Cell& w = r.mut(from - 1);
    w.ch = U' ';
    w.flags &= static_cast<std::uint16_t>(~flags::kWideChar);
  }
  // If the last overwritten cell is a wide head, its spacer at `to` becomes a plain space.
  if (to < r.cols() && cr[to - 1].has(flags::kWideChar)) {
    Cell& s = r.mut(to);
    s.ch = U' ';
    s.flags &= static_cast<std::uint16_t>(~flags::kWideCharSpacer);
  }
  if (r.has_marks()) r.drop_marks(from, to);
}

// After cells moved sideways (insert, delete): the wrap mark stays a mark of
// the row's last cell, and a wide character pushed into the last column
// without room for its spacer is blanked.
void Terminal::fix_after_shift(Row& r, bool wrapped) {
  // Every cell may have moved, so the whole row is made valid first.
  Cell* all = r.materialize();
  const int last = r.cols() - 1;
  // Wrap flags carried away from the last column by the shift are cleared.
  for (int x = 0; x < last; ++x) all[x].flags &= static_cast<std::uint16_t>(~flags::kWrapline);
  // A wide head in the last column has no room for its spacer, so it and its marks are dropped.
  if (all[last].has(flags::kWideChar)) {
    r.drop_marks(last, last + 1);
    all[last].ch = U' ';
    all[last].flags &= static_cast<std::uint16_t>(~flags::kWideChar);
  }
  if (wrapped) all[last].flags |= flags::kWrapline;
  else all[last].flags &= static_cast<std::uint16_t>(~flags::kWrapline);
}

namespace {

// Writes the characters s[0..n) with the pen's colours and flags (no marks)
// into cells: each cell as two eight-byte words, the character joined to the
// foreground colour, then the background, flags and mark count.
void fill_ascii(Cell* out, const std::uint8_t* s, int n, const Cell& pen) {
  // The word stores below depend on this exact 16-byte cell layout.
  static_assert(offsetof(Cell, ch) == 0 && offsetof(Cell, fg) == 4 && offsetof(Cell, bg) == 8 &&
                offsetof(Cell, flags) == 12 && offsetof(Cell, marks) == 14);
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if constexpr (kPenColorsWord) {
    // The template is built in registers from the colours as the pen keeps
    // them; each cell gets it whole, then the character over its low byte:
    // two stores that depend on nothing before them.
    const std::uint64_t colours = pen_colors(pen);
    // The shift leaves the low four bytes (the character) zero, with the foreground above them.
    const std::uint64_t lo = colours << 32;  // no character yet, the foreground
    // Flags land at byte 12. The top two bytes, the mark count, stay zero.
    const std::uint64_t hi = (colours >> 32) | (std::uint64_t{pen.flags} << 32);  // no marks
#if defined(__SSE2__)
    const __m128i tmpl = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    for (int i = 0; i < n; ++i) {
      unsigned char* cell = o + static_cast<std::size_t>(i) * 16;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cell), tmpl);
      // Only the lowest byte is set. The rest of the character stays zero, which is correct for
      // byte values.
      cell[0] = s[i];
    }
#else
    for (int i = 0; i < n; ++i) {
      unsigned char* cell = o + static_cast<std::size_t>(i) * 16;
      std::memcpy(cell, &lo, 8);
      std::memcpy(cell + 8, &hi, 8);
      cell[0] = s[i];
    }
#endif
    return;
  }
  // Portable path: the pen cell with character and marks zeroed, split into the same two words.
  Cell tmpl = pen;
  tmpl.ch = 0;
  tmpl.marks = 0;
  std::uint64_t lo, hi;
  std::memcpy(&lo, reinterpret_cast<const unsigned char*>(&tmpl), 8);
  std::memcpy(&hi, reinterpret_cast<const unsigned char*>(&tmpl) + 8, 8);
  for (int i = 0; i < n; ++i) {
    // The character takes the high four bytes of the first word on a
    // big-endian host.
    const std::uint64_t w = lo | (static_cast<std::uint64_t>(s[i]) << 32);
    std::memcpy(o + static_cast<std::size_t>(i) * 16, &w, 8);
    std::memcpy(o + static_cast<std::size_t>(i) * 16 + 8, &hi, 8);
  }
}

}  // namespace

void Terminal::print_ascii(const std::uint8_t* s, std::size_t n) {
  CursorState& c = cur();
  // Mapped charsets and insert mode need per-character handling, so each byte goes through
  // print().
  if (c.charsets[c.charset_slot] != Charset::Ascii || insert_mode_) {
    for (std::size_t i = 0; i < n; ++i) print(s[i]);
    return;
  }
  Grid& g = active();
  const int cols = g.cols();
  while (n > 0) {
    if (c.wrap_pending) {
      if (mode(PrivateMode::Autowrap)) {
        wrapline();
      } else {
        // Without autowrap the rest lands on the last column.
        s += n - 1;
        n = 1;
        c.wrap_pending = false;
      }
    }
    Row& r = g.screen(c.row);
    const int col = c.col;
    // With 80 columns, column 75 and 10 bytes, 5 are written now and the loop wraps for the rest.
    const int take = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(cols - col)));
    const Row& cr = r;
    // Only the end cells of the range can split a wide character, but marks may sit on any cell,
    // so any mark forces the slower clear.
    if (((cr[col].flags & flags::kWideCharSpacer) | (cr[col + take - 1].flags & flags::kWideChar)) != 0 ||
        r.has_marks()) {
      clear_split_wide(r, col, col + take);
    }
    // writable blanks any gap between the old occupied end and col and extends the occupied part
    // before the bytes are stored.
    fill_ascii(r.writable(col, col + take) + col, s, take, c.pen);
    // Remembered for repeat_last.
    last_char_ = s[take - 1];
    s += take;
    n -= static_cast<std::size_t>(take);
    // Filling through the last column leaves the cursor there with a wrap pending.
    if (col + take >= cols) {
      c.col = cols - 1;
      c.wrap_pending = true;
    } else {
      c.col = col + take;
    }
  }
}

void Terminal::write_cell(char32_t ch, int width) {
  CursorState& c = cur();
  Grid& g = active();
  Row& r = g.screen(c.row);
  const int cols = g.cols();
  const int col = c.col;
  // Insert mode pushes the row right by the character's width. When the character reaches the row
  // end nothing needs to move.
  if (insert_mode_ && col + width < cols) {
    const bool wrapped = r.wrapped();
    // Marks on cells pushed off the end are dropped before the rest shift, so they are not moved
    // onto other cells.
    r.drop_marks(cols - width, cols);
    r.shift_marks(col, cols - width, width);
    Cell* all = r.materialize();
    std::copy_backward(all + col, all + cols - width, all + cols);
    fix_after_shift(r, wrapped);
  }
  // end never passes the row, so a two-wide character writes at most up to the last column.
  const int end = std::min(cols, col + width);
  const Row& cr = r;
  if (((cr[col].flags & flags::kWideCharSpacer) | (cr[end - 1].flags & flags::kWideChar)) != 0 || r.has_marks()) {
    clear_split_wide(r, col, end);
  }
  Cell* cells = r.writable(col, end);
  Cell cell = c.pen;
  cell.marks = 0;
  cell.ch = ch;
  // The head carries kWideChar. The next cell is a space with the same pen, flagged as its spacer.
  if (width == 2) {
    cell.flags |= flags::kWideChar;
    cells[col] = cell;
    if (col + 1 < cols) {
      cell.ch = U' ';
      cell.flags = static_cast<std::uint16_t>((cell.flags & ~flags::kWideChar) | flags::kWideCharSpacer);
      cells[col + 1] = cell;
    }
  } else {
    cells[col] = cell;
  }
  last_char_ = ch;
  // The cursor advances past the character, or stays in the last column with a wrap pending.
  if (col + width < cols) {
    c.col = col + width;
  } else {
    c.col = cols - 1;
    c.wrap_pending = true;
  }
}

void Terminal::print_run(const char32_t* cps, std::size_t n) {
  CursorState& c = cur();
  Grid& g = active();
  const int cols = g.cols();
  std::size_t i = 0;
  while (i < n) {
    // Insert mode, a pending wrap, zero widths, a wide character at the
    // row's end and ASCII that a charset maps go the long way.
    if (!c.wrap_pending && !insert_mode_) {
      // With a non-ASCII charset, code points below 0x80 may need mapping and break out to
      // print(). With ASCII, 0 lets everything through.
      const char32_t mapped_below = c.charsets[c.charset_slot] == Charset::Ascii ? 0 : 0x80;
      Row& r = g.screen(c.row);
      Cell cell = c.pen;
      cell.marks = 0;
      // The head and spacer flag sets are computed once per run instead of per character.
      const std::uint16_t pen_flags = cell.flags;
      const auto wide_flags = static_cast<std::uint16_t>(pen_flags | flags::kWideChar);
      const auto spacer_flags = static_cast<std::uint16_t>((pen_flags & ~flags::kWideChar) | flags::kWideCharSpacer);
      int col = c.col;
      const std::size_t first = i;
      // Past the row's occupied part nothing can be split or carry marks:
      // there the characters are written without looking at what they
      // cover, and the occupied part is extended once, after them (the
      // blanks it adds before `from` do not reach them).
      const int from = col;
      int to = col;
      // Made twice, for a row written past its end and for one written over.
      auto write = [&]<bool kFresh>() {
        Cell* cells = r.storage();
        for (; i < n; ++i) {
          const char32_t cp = cps[i];
          const int width = char_width(cp);
          const int end = col + width;
          // The run ends at a zero-width character, at a wide character that would pass the row
          // end, or at a character needing mapping. With 80 columns, a two-wide character at
          // column 79 gives end 81 and goes to print(), which handles the wrap.
          if (width == 0 || end > cols || cp < mapped_below) break;
          if constexpr (!kFresh) {
            // Only the (one or two) cells overwritten can hold half of a
            // wide character or marks.
            const Cell& head = std::as_const(r)[col];
            const Cell& tail = std::as_const(r)[end - 1];
            // A nonzero result means a spacer, a wide head or marks are about to be overwritten.
            if (((head.flags & flags::kWideCharSpacer) | (tail.flags & flags::kWideChar) | head.marks | tail.marks) !=
                0) {
              clear_split_wide(r, col, end);
            }
            // This may extend the occupied part when the run crosses its end.
            cells = r.writable(col, end);
          }
          cell.ch = cp;
          if (width == 2) {
            cell.flags = wide_flags;
            cells[col] = cell;
            cell.ch = U' ';
            cell.flags = spacer_flags;
            cells[col + 1] = cell;
            cell.flags = pen_flags;
          } else {
            cells[col] = cell;
          }
          to = end;
          if (end < cols) {
            col = end;
          } else {
            col = cols - 1;
            c.wrap_pending = true;
            ++i;
            break;
          }
        }
      };
      // At or past the occupied end every covered cell is a blank, so the unchecked variant is
      // used.
      if (col >= r.occupied()) {
        write.template operator()<true>();
        if (to > from) r.writable(from, to);
      } else {
        write.template operator()<false>();
      }
      c.col = col;
      // If nothing was written, the first character is handed to print() instead. The loop then
      // tries the fast path again.
      if (i > first) {
        last_char_ = cps[i - 1];
        continue;
      }
    }
    // Also reached with a pending wrap or in insert mode.
    print(cps[i++]);
  }
}

void Terminal::print(char32_t ch) {
  CursorState& c = cur();
  // The charset lookup is skipped entirely when G0 is selected and is ASCII.
  if (c.charset_slot != 0 || c.charsets[0] != Charset::Ascii) {
    if (ch >= 0x5f && ch <= 0x7e && c.charsets[c.charset_slot] == Charset::SpecialGraphics) {
      // 0x5f maps to entry 0 and 0x7e to entry 31.
      ch = kSpecialGraphics[ch - 0x5f];
    }
  }
  const int width = char_width(ch);
  Grid& g = active();
  if (width == 0) {
    // Zero-width: kept with the character before the cursor.
    int col = c.col;
    // The previous cell is the target, except with a wrap pending, when the cursor's own
    // last-column cell holds the last character. At column 0 the mark goes on column 0.
    if (!c.wrap_pending && col > 0) --col;
    Row& r = g.screen(c.row);
    // A mark aimed at a spacer belongs to its wide head.
    if (std::as_const(r)[col].has(flags::kWideCharSpacer) && col > 0) --col;
    r.add_mark(col, ch);
    return;
  }
  // A pending wrap is resolved before the new character is placed.
  if (c.wrap_pending) {
    if (!mode(PrivateMode::Autowrap)) {
      c.wrap_pending = false;
    } else {
      wrapline();
    }
  }
  if (width == 2 && c.col + 1 >= g.cols()) {
    // Without autowrap, a wide character that cannot fit is dropped.
    if (!mode(PrivateMode::Autowrap)) return;
    // The wide character does not fit: leave a marked blank and go on at the
    // start of the next row.
    Row& r = g.screen(c.row);
    clear_split_wide(r, c.col, c.col + 1);
    Cell lead = c.pen;
    lead.marks = 0;
    lead.ch = U' ';
    lead.flags |= flags::kLeadingWideCharSpacer;
    // The lead blank is written before wrapline, so the wrap flag that wrapline adds to this cell
    // is kept.
    r.mut(c.col) = lead;
    wrapline();
  }
  write_cell(ch, width);
}

void Terminal::repeat_last(int n) {
  // 0 means nothing has been printed yet, so there is nothing to repeat.
  if (last_char_ == 0) return;
  const char32_t ch = last_char_;
  if (ch < 0x80 && cur().charsets[cur().charset_slot] == Charset::Ascii && !insert_mode_) {
    std::uint8_t buf[256];
    std::fill(std::begin(buf), std::end(buf), static_cast<std::uint8_t>(ch));
    while (n > 0) {
      // Repeats go out in chunks of 256 bytes. 600 repeats print 256, 256 and then 88.
      const int k = std::min(n, 256);
      print_ascii(buf, static_cast<std::size_t>(k));
      n -= k;
    }
    return;
  }
  for (int i = 0; i < n; ++i) print(ch);
}

// ---------------------------------------------------------------- C0

void Terminal::bell() { emit(EventKind::Bell); }

void Terminal::backspace() {
  CursorState& c = cur();
  // With a wrap pending, backspace only cancels the wrap and the cursor stays in the last column.
  if (c.wrap_pending) {
    c.wrap_pending = false;
    return;
  }
  if (c.col > 0) --c.col;
}

void Terminal::tab(int n) {
  CursorState& c = cur();
  const int cols = this->cols();
  // Each step moves to the next stop, or stops at the last column even if no stop is there.
  while (n-- > 0 && c.col < cols - 1) {
    do {
      ++c.col;
    } while (c.col < cols - 1 && !tabs_[c.col]);
  }
}

void Terminal::back_tab(int n) {
  CursorState& c = cur();
  c.wrap_pending = false;
  // Each step moves to the previous stop, or to column 0.
  while (n-- > 0 && c.col > 0) {
    do {
      --c.col;
    } while (c.col > 0 && !tabs_[c.col]);
  }
}

void Terminal::linefeed() {
  CursorState& c = cur();
  Grid& g = active();
  // The scroll and stay rules are the same as in wrapline. In linefeed/newline mode a carriage
  // return follows.
  if (c.row + 1 == bottom_) {
    g.scroll_up(top_, bottom_, 1, blank());
  } else if (c.row + 1 < g.screen_rows()) {
    ++c.row;
  }
  if (linefeed_newline_) carriage_return();
}

void Terminal::carriage_return() {
  CursorState& c = cur();
  c.col = 0;
  c.wrap_pending = false;
}

void Terminal::newline() {
  linefeed();
  carriage_return();
}

void Terminal::reverse_index() {
  CursorState& c = cur();
  // At the top of the scroll region the region scrolls down. Otherwise the cursor moves up unless
  // it is already on row 0.
  if (c.row == top_) {
    active().scroll_down(top_, bottom_, 1, blank());
  } else if (c.row > 0) {
    --c.row;
  }
}

void Terminal::set_tab_stop() {
  const int col = cur().col;
  // A column outside the stop table is ignored.
  if (col < static_cast<int>(tabs_.size())) tabs_[col] = true;
}

void Terminal::clear_tab_stop(int mode) {
  // Mode 0 clears the stop at the cursor, mode 3 clears every stop, and other modes do nothing.
  if (mode == 0) {
    const int col = cur().col;
    if (col < static_cast<int>(tabs_.size())) tabs_[col] = false;
  } else if (mode == 3) {
    std::fill(tabs_.begin(), tabs_.end(), false);
  }
}

// ---------------------------------------------------------------- cursor

void Terminal::goto_pos(int row, int col) {
  CursorState& c = cur();
  int lo = 0, hi = screen_rows() - 1;
  // In origin mode rows count from the region's top and are clamped inside it. With top_ 5 and
  // bottom_ 20, row 0 goes to 5 and row 30 to 19.
  if (c.origin) {
    lo = top_;
    hi = bottom_ - 1;
    row += top_;
  }
  c.row = std::clamp(row, lo, hi);
  c.col = std::clamp(col, 0, cols() - 1);
  c.wrap_pending = false;
}

void Terminal::goto_row(int row) { goto_pos(row, cur().col); }

void Terminal::goto_col(int col) {
  CursorState& c = cur();
  c.col = std::clamp(col, 0, cols() - 1);
  c.wrap_pending = false;
}

void Terminal::move_up(int n, bool to_col0) {
  CursorState& c = cur();
  // From inside or below the region the cursor stops at top_. From above it, it stops at row 0.
  const int lo = c.row >= top_ ? top_ : 0;
  c.row = std::max(lo, c.row - n);
  c.wrap_pending = false;
  if (to_col0) c.col = 0;
}

void Terminal::move_down(int n, bool to_col0) {
  CursorState& c = cur();
  // From inside or above the region the cursor stops at bottom_-1. From below it, it stops at the
  // screen's last row.
  const int hi = c.row < bottom_ ? bottom_ - 1 : screen_rows() - 1;
  c.row = std::min(hi, c.row + n);
  c.wrap_pending = false;
  if (to_col0) c.col = 0;
}

void Terminal::move_forward(int n) {
  CursorState& c = cur();
  c.col = std::min(cols() - 1, c.col + n);
  c.wrap_pending = false;
}

void Terminal::move_backward(int n) {
  CursorState& c = cur();
  c.col = std::max(0, c.col - n);
  c.wrap_pending = false;
}

void Terminal::clamp_cursor() {
  CursorState& c = cur();
  c.row = std::clamp(c.row, 0, screen_rows() - 1);
  c.col = std::clamp(c.col, 0, cols() - 1);
}

void Terminal::save_cursor() { saved() = cur(); }

void Terminal::restore_cursor() {
  std::optional<CursorState>& s = saved();
  if (s) {
    // With no saved state the cursor returns to defaults. Either way it is clamped to the current
    // screen size.
    cur() = *s;
  } else {
    cur() = CursorState{};
  }
  clamp_cursor();
}

// ---------------------------------------------------------------- erasing

// Moves the used part of the main screen into the history and blanks it.
void Terminal::clear_main_viewport() {
  Grid& g = main_;
  int used = 0;
  for (int y = g.screen_rows() - 1; y >= 0; --y) {
    const Row& r = g.line(y);
    bool empty = true;
    // A row counts as empty when every occupied cell is a default blank without marks.
    for (int x = 0; x < r.occupied() && empty; ++x) empty = r[x].is_default_blank() && r[x].marks == 0;
    if (!empty) {
      // With 24 rows and text last on row 9, used is 10: rows 0..9 go to history and rows 0..13
      // are reset below.
      used = y + 1;
      break;
    }
  }
  const Cell b = blank();
  if (used > 0) g.scroll_up(0, g.screen_rows(), used, b);
  for (int y = 0; y < g.screen_rows() - used; ++y) g.screen(y).reset(b);
}

void Terminal::erase_display(int mode) {
  CursorState& c = cur();
  Grid& g = active();
  const Cell b = blank();
  switch (mode) {
    case 0: {
      Row& r = g.screen(c.row);
      // A spacer under the cursor would lose its head to the erase, so the head at col-1 is
      // blanked as well.
      if (c.col > 0 && std::as_const(r)[c.col].has(flags::kWideCharSpacer)) clear_split_wide(r, c.col, c.col + 1);
      r.reset_range(c.col, g.cols(), b);
      for (int y = c.row + 1; y < g.screen_rows(); ++y) g.screen(y).reset(b);
      break;
    }
    case 1: {
      for (int y = 0; y < c.row; ++y) g.screen(y).reset(b);
      Row& r = g.screen(c.row);
      // The erase includes the cursor's cell. If that cell is a wide head, its spacer past the
      // range is blanked.
      const int end = std::min(g.cols(), c.col + 1);
      if (std::as_const(r)[end - 1].has(flags::kWideChar) && end < g.cols()) clear_split_wide(r, end - 1, end);
      r.reset_range(0, end, b);
      break;
    }
    case 2:
      // The alternate screen is simply blanked. The main screen first pushes its used rows into
      // history.
      if (alt_active_) {
        for (int y = 0; y < g.screen_rows(); ++y) g.screen(y).reset(b);
      } else {
        clear_main_viewport();
      }
      break;
    case 3:
      // The main screen's scrollback is what a tab keeps: losing it counts,
      // even empty (text carried in front of it goes with it).
      if (!alt_active_) ++lost_;
      g.clear_history();
      break;
    default:
      break;
  }
}

void Terminal::erase_line(int mode) {
  CursorState& c = cur();
  Grid& g = active();
  Row& r = g.screen(c.row);
  const Cell b = blank();
  int from = 0, to = g.cols();
  // Mode 0 covers the cursor to the end, mode 1 covers the start through the cursor, mode 2 covers
  // the whole row, and other modes are ignored.
  if (mode == 0) from = c.col;
  else if (mode == 1) to = c.col + 1;
  else if (mode != 2) return;
  const Row& cr = r;
  if (from > 0 && cr[from].has(flags::kWideCharSpacer)) clear_split_wide(r, from, from + 1);
  if (to < g.cols() && cr[to - 1].has(flags::kWideChar)) clear_split_wide(r, to - 1, to);
  r.reset_range(from, to, b);
}

void Terminal::erase_chars(int n) {
  CursorState& c = cur();
  Grid& g = active();
  Row& r = g.screen(c.row);
  // A count of 0 or less counts as 1, capped at the row end. At column 78 of 80 with n 5, the
  // erase covers 78..79.
  const int to = std::min(g.cols(), c.col + std::max(n, 1));
  clear_split_wide(r, c.col, to);
  r.reset_range(c.col, to, blank());
}

void Terminal::insert_blank(int n) {
  CursorState& c = cur();
  Grid& g = active();
  Row& r = g.screen(c.row);
  const int cols = g.cols();
  // n lies between 1 and the number of columns from the cursor to the end.
  n = std::clamp(n, 1, cols - c.col);
  c.wrap_pending = false;
  // Only the cursor's cell can split here. A spacer under it loses its head.
  clear_split_wide(r, c.col, c.col + 1);
  const bool wrapped = r.wrapped();
  // Cells move only when some survive. When n reaches the row end, the cells are just blanked.
  if (c.col + n < cols) {
    r.drop_marks(cols - n, cols);
    r.shift_marks(c.col, cols - n, n);
    Cell* all = r.materialize();
    std::copy_backward(all + c.col, all + cols - n, all + cols);
  }
  const Cell b = blank();
  // The opened cells take blanks without marks.
  r.drop_marks(c.col, c.col + n);
  Cell* cells = r.writable(c.col, c.col + n);
  std::fill(cells + c.col, cells + c.col + n, b);
  fix_after_shift(r, wrapped);
}

void Terminal::delete_chars(int n) {
  CursorState& c = cur();
  Grid& g = active();
  Row& r = g.screen(c.row);
  const int cols = g.cols();
  n = std::clamp(n, 1, cols - c.col);
  c.wrap_pending = false;
  const bool wrapped = r.wrapped();
  // The deleted cells lose any wide halves and marks. Marks on cells to their right move left with
  // those cells.
  clear_split_wide(r, c.col, c.col + n);
  r.drop_marks(c.col, c.col + n);
  r.shift_marks(c.col + n, cols, -n);
  Cell* all = r.materialize();
  std::copy(all + c.col + n, all + cols, all + c.col);
  // The vacated right end: blanks without marks (the moved marks were shifted).
  std::fill(all + cols - n, all + cols, blank());
  fix_after_shift(r, wrapped);
}

void Terminal::insert_lines(int n) {
  CursorState& c = cur();
  // Lines are inserted or deleted only when the cursor is inside the scroll region.
  if (c.row < top_ || c.row >= bottom_) return;
  active().scroll_down(c.row, bottom_, std::max(n, 1), blank());
  c.col = 0;
  c.wrap_pending = false;
}

void Terminal::delete_lines(int n) {
  CursorState& c = cur();
  if (c.row < top_ || c.row >= bottom_) return;
  active().scroll_up_in_place(c.row, bottom_, std::max(n, 1), blank());
  c.col = 0;
  c.wrap_pending = false;
}

void Terminal::scroll_up(int n) { active().scroll_up(top_, bottom_, std::max(n, 1), blank()); }

void Terminal::scroll_down(int n) { active().scroll_down(top_, bottom_, std::max(n, 1), blank()); }

void Terminal::set_scroll_region(int top, int bottom) {
  const int rows = screen_rows();
  // Parameters are 1-based and inclusive. 0, or a bottom past the screen, means the screen edge.
  const int t = top <= 0 ? 1 : top;
  const int b = (bottom <= 0 || bottom > rows) ? rows : bottom;
  // A region must span at least two rows, otherwise the request is ignored.
  if (t >= b) return;
  // With 24 rows, (5, 20) gives top_ 4 and an exclusive bottom_ of 20.
  top_ = t - 1;
  bottom_ = b;
  // Setting a region homes the cursor, to the region's top in origin mode.
  goto_pos(0, 0);
}

}  // namespace quorvane::term
