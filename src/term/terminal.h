// The terminal: a screen grid with 10,000 lines of scrollback by default, an
// alternate screen, the cursor and the modes that escape sequences change.
// Program output reaches it through a Processor (processor.h), which decodes
// bytes into the operations below. Replies to the program and other events go
// to the EventListener given at construction.
//
// A Terminal is not thread-safe; shared terminals live in a SharedTerminal
// (shared_terminal.h) behind a fair lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "term/cell.h"
#include "term/event.h"
#include "term/grid.h"
#include "term/row.h"

namespace quorvane::term {

class RowsCopy;

inline constexpr int kDefaultScrollback = 10000;
// Sizes are clamped to [1, kMaxDimension] (columns at least 2).
inline constexpr int kMaxDimension = 65535;

struct CursorPos {
  int row = 0;  // screen row
  int col = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

enum class Charset : std::uint8_t { Ascii, SpecialGraphics };

// Private (DEC) modes the terminal keeps; the numbers are their CSI ? numbers.
enum class PrivateMode : std::uint16_t {
  AppCursor = 1,
  Origin = 6,
  Autowrap = 7,
  BlinkingCursor = 12,
  ShowCursor = 25,
  ReportMouseClicks = 1000,
  ReportCellMouseMotion = 1002,
  ReportAllMouseMotion = 1003,
  ReportFocus = 1004,
  Utf8Mouse = 1005,
  SgrMouse = 1006,
  AlternateScroll = 1007,
  UrgencyHints = 1042,
  AltScreen = 1049,
  BracketedPaste = 2004,
  SyncUpdate = 2026,
};

// Lines of a copy (numbered as Terminal::row counts them) whose blank rows
// Terminal::append_rows keeps all the same.
struct KeptLines {
  // Blank rows at the start are dropped only above this line ...
  int from = std::numeric_limits<int>::max();
  // ... and blank rows at the end only below this one.
  int through = std::numeric_limits<int>::min();
};

class Terminal {
 public:
  // cols >= 2 and rows >= 1 (smaller values are raised, larger than
  // kMaxDimension lowered). A null listener drops every event.
  Terminal(int cols, int rows, std::shared_ptr<EventListener> listener = nullptr,
           int scrollback = kDefaultScrollback);

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // ---- reading ----
  int cols() const { return active().cols(); }
  int screen_rows() const { return active().screen_rows(); }
  // History rows above the screen (0 on the alternate screen, which keeps none).
  int history_size() const { return active().history_size(); }
  // History plus screen rows.
  int total_rows() const { return active().total_rows(); }
  // Row by line number: 0 .. screen_rows()-1 the screen, -1 the newest
  // history row down to -history_size() the oldest. History rows are decoded
  // on demand: such a reference stays valid until two more history rows have
  // been read; every reference ends when the terminal changes.
  const Row& row(int line) const { return active().line(line); }
  // Bytes the main screen's history holds.
  std::size_t history_memory() const { return main_.history_memory(); }
  // The active screen's history (empty on the alternate screen), for readers
  // that copy rows out in their compact form.
  const History& history() const { return active().history(); }
  // Grows by one each time a Processor feeds bytes in: a reader that saw the
  // same number earlier has seen every byte fed so far.
  std::uint64_t feed_generation() const { return feed_generation_; }
  void count_feed() { ++feed_generation_; }
  // Cursor: screen row and column (always inside the screen).
  CursorPos cursor() const { return CursorPos{cur().row, cur().col}; }
  bool alt_screen_active() const { return alt_active_; }
  // The two screens on their own, whichever is active: the main one with
  // its history and cursor (what the shell shows; what a tab keeps and
  // saves), and the alternate one (a full-screen program's display).
  const Grid& main_grid() const { return main_; }
  const Grid& alt_grid() const { return alt_; }
  CursorPos main_cursor() const { return CursorPos{main_cursor_.row, main_cursor_.col}; }
  // What the main screen lost in front of the rows it holds, since the
  // terminal was made: every row its full history dropped, every row a
  // reflow left out above the history's bound, every clearing of its
  // scrollback (ESC[3J on the main screen, a reset) whether or not it held
  // a row, and what a terminal whose rows it took had lost itself. It only
  // grows: a terminal that reads 0 still holds every row its main screen
  // showed in front, so older text put before them joins them without a gap.
  std::uint64_t main_rows_lost() const { return lost_ + main_.history().dropped(); }
  bool mode(PrivateMode m) const;
  // Scroll region as screen rows [top, bottom).
  int scroll_top() const { return top_; }
  int scroll_bottom() const { return bottom_; }
  bool is_tab_stop(int col) const { return col >= 0 && col < static_cast<int>(tabs_.size()) && tabs_[col]; }

  // ---- resize ----
  // Changes the size; the main screen reflows its wrapped lines to the new
  // width, keeping the cursor on the text it was on. The alternate screen is
  // cut or padded. The scroll region is reset to the whole screen.
  void resize(int cols, int rows);

  // ---- taking over another terminal's rows ----
  // Continues this terminal with the rows of a copy (rows_copy.h): every
  // copied history and screen row, exactly (characters, colours, attributes,
  // zero-width marks, wrap marks), without its blank rows at the start and at
  // the end, is written as a whole row from the cursor's row down (from the
  // next row when the cursor's row holds anything), each followed by a line
  // feed, the way printed lines would scroll; the cursor ends at the start of
  // the row after the last one. A copy of another width is first reflowed to
  // this width, as a resize would. `keep` names copied lines (numbered as
  // Terminal::row counts them) whose blank rows are kept all the same.
  void append_rows(const RowsCopy& rows, KeptLines keep = {});
  // The same with every row of `from`'s main screen (its history and the
  // text a full-screen program on its alternate screen stands in front of),
  // where the history rows are not copied but shared with `from` (see
  // History::append_shared); the caller holds both terminals.
  void take_rows(const Terminal& from);
  // Puts every row of `earlier`'s main screen in front of what this
  // terminal's main screen holds, whichever screen is active: the rows there
  // are taken out, `earlier`'s rows written from the top, and the rows come
  // back behind them, exact, with the cursor in the same place relative to
  // them, so the program goes on where it was: its screen's rows from the
  // top down to its cursor (or its last written row, when lower) come back
  // whole, blank ones included, so that nothing it writes there afterwards
  // lands on `earlier`'s rows. A full-screen program on the alternate screen
  // keeps its display; the rows are there once it leaves.
  void put_in_front(const Terminal& earlier);

  // ---- operations (called by the Processor) ----
  void print_ascii(const std::uint8_t* s, std::size_t n);
  void print(char32_t c);
  // The same as print() for each of `n` printable code points (ASCII
  // included), with the common case (a cell or a wide pair written in the
  // row's middle) taken without the per-character set-up.
  void print_run(const char32_t* cps, std::size_t n);
  void repeat_last(int n);
  void bell();
  void backspace();
  void tab(int n);
  void back_tab(int n);
  void linefeed();
  void carriage_return();
  void newline();  // CR + LF
  void reverse_index();
  void set_tab_stop();
  void clear_tab_stop(int mode);
  void goto_pos(int row, int col);  // 0-based, relative to the region with origin mode
  void goto_row(int row);
  void goto_col(int col);
  void move_up(int n, bool to_col0 = false);
  void move_down(int n, bool to_col0 = false);
  void move_forward(int n);
  void move_backward(int n);
  void erase_display(int mode);
  void erase_line(int mode);
  void erase_chars(int n);
  void insert_blank(int n);
  void delete_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void scroll_up(int n);
  void scroll_down(int n);
  void set_scroll_region(int top, int bottom);  // 1-based, 0 = default
  void save_cursor();
  void restore_cursor();
  void set_mode(int mode, bool on);                 // ANSI modes (4 IRM, 20 LNM)
  void set_private_mode(int mode, bool on);         // DEC modes
  void report_mode(int mode, bool private_mode);    // DECRQM
  void designate_charset(int slot, Charset cs);
  void shift_charset(int slot);
  void decaln();
  void reset();       // RIS
  void soft_reset();  // DECSTR
  void identify(char intermediate);  // DA1 (0) and DA2 ('>')
  void device_status(int n);
  void text_area_size_chars();
  void text_area_size_pixels();
  void set_title(const std::string& title);
  void reset_title();
  void color_request(int index);
  void clipboard_store(int selector, const std::string& data);
  void clipboard_load(int selector);
  // SGR: the pen's colours and rendition flags, read and replaced whole.
  Pen pen() const {
    const Cell& p = cur().pen;
    return Pen{p.fg, p.bg, p.flags};
  }
  void set_pen(const Pen& pen) {
    Cell& p = cur().pen;
    if constexpr (kPenColorsWord) {
      set_pen_colors(p, pen.fg, pen.bg);
    } else {
      p.fg = pen.fg;
      p.bg = pen.bg;
    }
    p.flags = pen.flags;
  }

 private:
  struct CursorState {
    int row = 0;
    int col = 0;
    bool wrap_pending = false;
    Cell pen;  // fg, bg, flags for new characters (ch and marks unused)
    std::array<Charset, 4> charsets{Charset::Ascii, Charset::Ascii, Charset::Ascii, Charset::Ascii};
    int charset_slot = 0;
    bool origin = false;
  };

  friend class Reflow;

  Grid& active() { return alt_active_ ? alt_ : main_; }
  const Grid& active() const { return alt_active_ ? alt_ : main_; }
  CursorState& cur() { return alt_active_ ? alt_cursor_ : main_cursor_; }
  const CursorState& cur() const { return alt_active_ ? alt_cursor_ : main_cursor_; }
  std::optional<CursorState>& saved() { return alt_active_ ? alt_saved_ : main_saved_; }

  Cell blank() const;
  void emit(EventKind kind, std::string text = {}, int index = 0);
  void wrapline();
  void write_cell(char32_t c, int width);
  void clear_split_wide(Row& r, int from, int to);
  static void fix_after_shift(Row& r, bool wrapped);
  void reset_tabs();
  void swap_alt(bool enter);
  void clamp_cursor();
  void clear_main_viewport();
  struct RowSource;
  void append_from(const RowSource& rows);
  void put_in_front_of_main(const Terminal& earlier);
  void put_row(const Row& src);

  std::shared_ptr<EventListener> listener_;
  Grid main_;
  Grid alt_;
  bool alt_active_ = false;
  CursorState main_cursor_;
  CursorState alt_cursor_;
  std::optional<CursorState> main_saved_;
  std::optional<CursorState> alt_saved_;
  int top_ = 0;
  int bottom_ = 0;
  std::vector<bool> tabs_;
  bool insert_mode_ = false;
  bool linefeed_newline_ = false;
  std::uint32_t private_modes_ = 0;  // bits, see mode_bit()
  char32_t last_char_ = 0;
  std::uint64_t feed_generation_ = 0;
  // main_rows_lost() apart from what the main history's own count holds.
  std::uint64_t lost_ = 0;
};

}  // namespace quorvane::term
