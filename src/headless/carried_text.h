// The carried text: what a tab shows that its terminal does not hold yet,
// namely the saved screen text of a tab restored at start-up that was not in
// front, or the old text of a tab rebuilt while not in front. It is shown
// once, in front of what the tab printed since, on the main screen when the
// tab first comes to the front, and until then it is saved in front of what
// the terminal holds, so nothing the tab printed meanwhile is lost.
//
// The text is immutable and shared, so the output saver reads it without a
// copy. It is bounded by what the tab's terminal keeps (its history plus its
// screen, in rows at its width, and no more bytes than a plain text of those
// rows), so rebuilding a tab any number of times
// costs the same memory and the same saved bytes, whatever its lines' length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "pty_ring/pty_ring.h"
#include "term/shared_terminal.h"
#include "term/terminal.h"

namespace quorvane::headless {

// How much carried text a tab keeps: as many rows, at its width, as its
// terminal keeps (history plus screen).
struct CarriedBound {
  int cols = 1;
  std::size_t rows = 0;
};

// Opened once the daemon answers requests: until then no restored tab's
// saved text is read by its reader thread (CarriedText::wait_for_gate).
class TextReadGate {
 public:
  void open();
  void wait() const;
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// Runs `job` on one of a few threads kept for reading saved texts and waits
// for it: what it allocates and keeps lives in those few threads' heaps,
// not in a heap of each tab's reader. The threads are made by the first
// CarriedText::read_later, at its caller's priority (the daemon's start-up),
// never by a caller of this one (a tab's job runs at a lower priority);
// before that, or when none could be made, `job` runs here.
void on_text_reader(const std::function<void()>& job);

class CarriedText {
 public:
  CarriedText() = default;
  CarriedText(std::string text);
  CarriedText(const char* text) : CarriedText(std::string(text)) {}
  CarriedText(std::optional<std::string> text) {
    if (text) *this = CarriedText(std::move(*text));
  }

  // A restored tab's saved text, read only when it is first wanted: `read`
  // gives the saved text, or no less of its end than `bound` keeps (none:
  // there is none), which is then cut to `bound`. Whichever thread wants it first reads it (a few at a time in
  // the process); every other waits for that read. `gate` holds back only
  // wait_for_gate().
  static CarriedText read_later(std::function<std::optional<std::string>()> read, CarriedBound bound,
                                std::shared_ptr<const TextReadGate> gate);

  // True when the text (or its absence) is known without a read or a wait.
  bool ready() const;
  // Waits until the gate is open (at once for a text known now).
  void wait_for_gate() const;

  // The text (none: there is none). It may read the saved file, tens of MB,
  // or wait for another thread's read: the main loop asks ready() first and
  // never calls it otherwise.
  const std::string* read() const;
  // Empty without a read: no text at all.
  bool none() const { return !state_; }
  void reset() { state_.reset(); }

  // Whether a terminal already holds the text. Set by whoever puts it in
  // front of a terminal, under that terminal's lock, and read under it by
  // whatever takes the terminal's rows: the two never see the text twice.
  // Shared by every copy of this text.
  void mark_shown() const;
  bool shown() const;

  // Puts the text in front of a new output store, once for every copy of
  // this text, whoever asks first (the tab's reader before its program's
  // first byte, or a rebuild before its new program starts); a later call
  // waits for the first. Reads the text first if need be, on one of the
  // text readers.
  void put_in_store_once(pty_ring::SharedPtyRing& ring) const;
  // The store a tab goes on in holds the text already (a rebuild's): no
  // later put_in_store_once puts it there again.
  void mark_in_store() const;

  friend bool operator==(const CarriedText& a, std::string_view b) {
    const std::string* t = a.read();
    return t && *t == b;
  }
  friend bool operator==(const CarriedText& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const CarriedText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const CarriedText& a, const std::optional<std::string>& b) {
    const std::string* t = a.read();
    return (t != nullptr) == b.has_value() && (!b || *t == *b);
  }
  friend std::ostream& operator<<(std::ostream& os, const CarriedText& t) {
    const std::string* text = t.read();
    return text ? os << '"' << *text << '"' : os << "(none)";
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Writes a text into a new output store as the terminal is given it (each
// line followed by "\r\n"), as much of its tail as the store can hold.
void put_carried_text_in_store(pty_ring::SharedPtyRing& ring, std::string_view text);

// The one bound, for a terminal of this size (`scrollback` history rows)...
CarriedBound carried_text_bound(int cols, int screen_rows, int scrollback = term::kDefaultScrollback);
// ... for a terminal that exists (its main screen; the caller holds it) ...
CarriedBound carried_text_bound(const term::Terminal& terminal);
// ... and the running saver's: `rows` rows at that terminal's width, never
// fewer than its screen holds.
CarriedBound carried_text_bound(const term::Terminal& terminal, std::size_t rows);

// Calls `line(text)` for each line of `text` as a terminal is given it:
// lines end at "\n" and lose a "\r" before it; a line feed that ends the
// text starts no further line.
template <class F>
void for_each_carried_line(std::string_view text, F&& line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool terminated = nl != std::string_view::npos;
    if (!terminated) nl = text.size();
    std::string_view one = text.substr(pos, nl - pos);
    if (terminated && !one.empty() && one.back() == '\r') one.remove_suffix(1);
    line(one);
    pos = terminated ? nl + 1 : text.size();
  }
}

// The rows one line of text fills at `cols` columns: its display width
// (escape sequences take none) divided by the columns, rounded up, at
// least 1.
std::size_t rows_of_line(std::string_view line, int cols);

// The most bytes a carried text keeps: what the bound's rows take as plain
// text, each cell a character of up to four bytes and each row's end two.
// Escape sequences take no row but cost their bytes, so a text that spends
// more than this on them (a link of 40 MiB, a run of colours) is bounded by
// its bytes too: no carried text costs more to read, keep or show than a
// plain one of its rows.
inline constexpr std::size_t kCarriedBytesPerCell = 4;
inline constexpr std::size_t kCarriedBytesPerRow = 2;
std::size_t carried_bytes(CarriedBound bound);

// The newest rows of `text` (lines end at "\n"), at most `bound.rows`, as
// a terminal keeping that many would hold them: the newest lines that fit
// whole, and of the line before them, when it does not fit whole, its last
// rows that do (each line wraps from its start, every `bound.cols`
// columns; the cut falls between characters, never inside one or inside an
// escape sequence). No more than carried_bytes(bound) of them: a longer
// tail begins where the first character or escape sequence within that
// many bytes of the end begins.
std::string_view last_rows(std::string_view text, CarriedBound bound);

// Where the first piece of `line` (a character, or an escape sequence
// whole, term_export::for_each_piece) that begins at or after `at` begins:
// `line` cut there shows what a terminal shows of it from there on. The
// line's size when none does.
std::size_t piece_start_from(std::string_view line, std::size_t at);

// The carried text followed by what the tab shows now (an exported text,
// lines joined with "\n"): the carried text's lines are cut from the front
// so that the whole fills at most `bound.rows` rows; what is shown is never
// cut. Either part may be empty.
std::string carried_then(std::string_view carried, std::string_view shown, CarriedBound bound);

// The one rule for putting a tab's carried text in front of what its
// terminal holds (the caller holds the terminal, which was made with the
// text in front of its first row): only while the terminal does not hold
// the text already (it was not shown in front) and has lost no row of its
// main screen since (none dropped by a full history or a reflow, its
// scrollback never cleared, term::Terminal::main_rows_lost). Otherwise
// something of the tab's own is missing between the two, and the text is
// left out: what follows a clear or a gap stands alone.
bool carried_goes_in_front(const CarriedText& carried, const term::Terminal& terminal);

// What a tab saves (in its output file) and carries across a rebuild: one
// unbroken tail of what the tab showed. That is what its terminal's main
// screen holds (history and screen, with colours) within the bound: the
// terminal's whole bound (`rows` none: the final save, a rebuild), or the
// newest `rows` rows (the running saver's; never fewer than the screen).
// The carried text goes in front only where nothing lies between: when
// every row the terminal holds is taken (the bound left none out) and
// carried_goes_in_front says so. Without a terminal, the carried text alone.
std::string text_a_tab_saves(const std::shared_ptr<term::SharedTerminal>& terminal, const CarriedText& carried,
                             std::optional<std::size_t> rows = std::nullopt);

}  // namespace quorvane::headless
