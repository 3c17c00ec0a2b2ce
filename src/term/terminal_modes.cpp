// Terminal modes, resets, replies to the program and SGR state.
#include <string>
#include <utility>

#include "term/private_modes.h"
#include "term/terminal.h"

namespace quorvane::term {

namespace {

// Replies written back to the program.
constexpr char kPrimaryDaReply[] = "\x1b[?6c";
constexpr char kSecondaryDaReply[] = "\x1b[>0;500;1c";
constexpr char kStatusOkReply[] = "\x1b[0n";

}  // namespace

using detail::mode_bit;

// ---------------------------------------------------------------- modes

void Terminal::set_mode(int mode, bool on) {
  // Only ANSI modes 4 and 20 are kept; any other number is ignored without a reply.
  if (mode == 4) insert_mode_ = on;
  else if (mode == 20) linefeed_newline_ = on;
}

// Entering copies the whole main cursor (position, pen, charsets, origin) to the alternate one,
// blanks every alternate row with blank() and forgets the alternate saved cursor. Leaving only
// flips the flag, so the main screen and cursor come back untouched. A call matching the current
// screen does nothing.
void Terminal::swap_alt(bool enter) {
  if (enter == alt_active_) return;
  if (enter) {
    alt_cursor_ = main_cursor_;
    const Cell b = blank();
    for (int y = 0; y < alt_.screen_rows(); ++y) alt_.screen(y).reset(b);
    alt_saved_.reset();
  }
  alt_active_ = enter;
}

void Terminal::set_private_mode(int mode, bool on) {
  switch (mode) {
    // The goto_pos call after setting origin moves the cursor to the region's top-left when origin
    // is on, or the screen's top-left when off.
    case 6:
      cur().origin = on;
      goto_pos(0, 0);
      break;
    case 7:
      if (!on) cur().wrap_pending = false;
      break;
    case 12:
      emit(EventKind::CursorBlinkingChange);
      break;
    case 47:
    case 1047:
    case 1049:
      swap_alt(on);
      break;
    case 1048:
      if (on) save_cursor();
      else restore_cursor();
      // This case returns before the mode bits are updated, so 1048 is never stored or reported as
      // a bit.
      return;
    default:
      break;
  }
  const int bit = mode_bit(mode);
  // A number without a bit keeps only the side effects of the switch above.
  if (bit < 0) return;
  if (on) private_modes_ |= 1u << bit;
  else private_modes_ &= ~(1u << bit);
}

// The reply's state is 1 for set, 2 for reset and 0 for an unknown mode. Origin is read from the
// active cursor, not from the bits; with its bit set, private mode 2004 replies ESC[?2004;1$y.
void Terminal::report_mode(int mode, bool private_mode) {
  int state = 0;  // not recognised
  if (private_mode) {
    if (mode == 6) {
      state = cur().origin ? 1 : 2;
    } else {
      const int bit = mode_bit(mode);
      if (bit >= 0) state = (private_modes_ & (1u << bit)) ? 1 : 2;
    }
  } else if (mode == 4) {
    state = insert_mode_ ? 1 : 2;
  } else if (mode == 20) {
    state = linefeed_newline_ ? 1 : 2;
  }
  std::string reply = "\x1b[";
  if (private_mode) reply += '?';
  reply += std::to_string(mode);
  reply += ';';
  reply += std::to_string(state);
  reply += "$y";
  emit(EventKind::PtyWrite, std::move(reply));
}

void Terminal::designate_charset(int slot, Charset cs) {
  if (slot >= 0 && slot < 4) cur().charsets[slot] = cs;
}

void Terminal::shift_charset(int slot) {
  if (slot >= 0 && slot < 4) cur().charset_slot = slot;
}

// Each row of the active grid is reset to default cells, and every cell is set to 'E' without the
// pen. The scroll region becomes the whole screen and the cursor goes home; origin mode is not
// changed.
void Terminal::decaln() {
  Grid& g = active();
  Cell e;
  e.ch = U'E';
  for (int y = 0; y < g.screen_rows(); ++y) {
    Row& r = g.screen(y);
    r.reset(Cell{});
    std::fill(r.writable(0, g.cols()), r.storage() + g.cols(), e);
  }
  top_ = 0;
  bottom_ = g.screen_rows();
  CursorState& c = cur();
  c.row = 0;
  c.col = 0;
  c.wrap_pending = false;
}

void Terminal::reset() {
  const int cols = this->cols();
  const int rows = screen_rows();
  const int scrollback = main_.max_history();
  // The scrollback goes with the old grid: a loss, with what it had dropped.
  lost_ += main_.history().dropped() + 1;
  // The size and scrollback limit are kept, and the alternate grid again keeps no history.
  main_ = Grid(cols, rows, scrollback);
  alt_ = Grid(cols, rows, 0);
  alt_active_ = false;
  main_cursor_ = CursorState{};
  alt_cursor_ = CursorState{};
  main_saved_.reset();
  alt_saved_.reset();
  top_ = 0;
  bottom_ = rows;
  reset_tabs();
  insert_mode_ = false;
  linefeed_newline_ = false;
  // Only autowrap (7) and cursor visibility (25) start set.
  private_modes_ = (1u << mode_bit(7)) | (1u << mode_bit(25));
  last_char_ = 0;
  emit(EventKind::ResetTitle);
}

// Only the active screen's cursor and saved slot change. The cursor position, the screen contents
// and linefeed-newline mode stay as they are.
void Terminal::soft_reset() {
  CursorState& c = cur();
  c.pen = Cell{};
  c.origin = false;
  c.wrap_pending = false;
  c.charsets = {Charset::Ascii, Charset::Ascii, Charset::Ascii, Charset::Ascii};
  c.charset_slot = 0;
  saved().reset();
  top_ = 0;
  bottom_ = screen_rows();
  insert_mode_ = false;
  private_modes_ |= (1u << mode_bit(7)) | (1u << mode_bit(25));
  private_modes_ &= ~((1u << mode_bit(1)) | (1u << mode_bit(6)));
}

// ---------------------------------------------------------------- replies

void Terminal::identify(char intermediate) {
  if (intermediate == 0) emit(EventKind::PtyWrite, kPrimaryDaReply);
  else if (intermediate == '>') emit(EventKind::PtyWrite, kSecondaryDaReply);
}

void Terminal::device_status(int n) {
  if (n == 5) {
    emit(EventKind::PtyWrite, kStatusOkReply);
  } else if (n == 6) {
    const CursorState& c = cur();
    // Under origin mode the row is counted from the region's top. With top_ 5 and the cursor on
    // row 7, column 0, the reply is ESC[3;1R.
    const int row = c.origin ? c.row - top_ : c.row;
    emit(EventKind::PtyWrite, "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(c.col + 1) + "R");
  }
}

void Terminal::text_area_size_chars() {
  // The reply gives rows before columns.
  emit(EventKind::PtyWrite, "\x1b[8;" + std::to_string(screen_rows()) + ";" + std::to_string(cols()) + "t");
}

// The terminal holds no pixel size, so it only emits an event.
void Terminal::text_area_size_pixels() { emit(EventKind::TextAreaSizeRequest); }

void Terminal::set_title(const std::string& title) { emit(EventKind::Title, title); }

void Terminal::reset_title() { emit(EventKind::ResetTitle); }

void Terminal::color_request(int index) { emit(EventKind::ColorRequest, {}, index); }

void Terminal::clipboard_store(int selector, const std::string& data) {
  // The selector is carried in the event's index field, next to the data.
  emit(EventKind::ClipboardStore, data, selector);
}

void Terminal::clipboard_load(int selector) { emit(EventKind::ClipboardLoad, {}, selector); }

}  // namespace quorvane::term
