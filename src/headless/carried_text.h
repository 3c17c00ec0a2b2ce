// The carried text: what a tab shows that its terminal does not hold yet,
// namely the saved screen text of a tab restored at start-up that was not in
// front, or the old text of a tab rebuilt while not in front. It is shown
// once, in front of what the tab printed since, on the main screen when the
// tab first comes to the front, and until then it is saved in front of what
// the terminal holds, so nothing the tab printed meanwhile is lost.
//
// The text is immutable and shared, so the output saver reads it without a
// copy. It is bounded by what the tab's terminal keeps (its history plus its
// screen, in rows at its width), so rebuilding a tab any number of times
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
// not in a heap of each tab's reader.
void on_text_reader(const std::function<void()>& job);

class CarriedText {
 public:
  CarriedText() = default;
  CarriedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  CarriedText(const char* text) : CarriedText(std::string(text)) {}
  CarriedText(std::optional<std::string> text) {
    if (text) text_ = std::make_shared<const std::string>(std::move(*text));
  }

  // A restored tab's saved text, read only when it is first wanted: `read`
  // gives the whole saved text (none: there is none), which is then cut to
  // `bound`. Whichever thread wants it first reads it (a few at a time in
  // the process); every other waits for that read. `gate` holds back only
  // wait_for_gate().
  static CarriedText read_later(std::function<std::optional<std::string>()> read, CarriedBound bound,
                                std::shared_ptr<const TextReadGate> gate);

  // True when the text (or its absence) is known without a read or a wait.
  bool ready() const;
  // Waits until the gate is open (at once for a text known now): for the
  // tab's reader thread, which then has the text read and put in the tab's
  // new store.
  void wait_for_gate() const;

  // These may read the saved text or wait for its read (ready() says when
  // they cannot): the main loop asks ready() first.
  bool has_value() const { return text() != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text(); }
  const std::string* operator->() const { return text().get(); }
  void reset() {
    text_.reset();
    later_.reset();
  }

  friend bool operator==(const CarriedText& a, std::string_view b) { return a.has_value() && *a == b; }
  friend bool operator==(const CarriedText& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const CarriedText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const CarriedText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }
  friend std::ostream& operator<<(std::ostream& os, const CarriedText& t) {
    return t.has_value() ? os << '"' << *t << '"' : os << "(none)";
  }

 private:
  struct Later;
  const std::shared_ptr<const std::string>& text() const;

  std::shared_ptr<const std::string> text_;
  std::shared_ptr<Later> later_;  // set for a text read later
};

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

// The newest whole lines of `text` (lines end at "\n") that fill at most
// `bound.rows` rows.
std::string_view last_rows(std::string_view text, CarriedBound bound);

// The carried text followed by what the tab shows now (an exported text,
// lines joined with "\n"): the carried text's lines are cut from the front
// so that the whole fills at most `bound.rows` rows; what is shown is never
// cut. Either part may be empty.
std::string carried_then(std::string_view carried, std::string_view shown, CarriedBound bound);

// What a tab saves, and carries across a rebuild: its carried text in front
// of what its terminal's main screen holds (history and screen, with
// colours), within the bound: the terminal's whole bound, or with `rows`
// the newest that many rows (never fewer than the screen). A terminal whose
// history is full may have dropped rows of its own: it takes nothing in
// front of them, so no older line stands across the gap they left.
std::string carried_text_with_screen(const CarriedText& carried, term::SharedTerminal& terminal,
                                     std::optional<std::size_t> rows = std::nullopt);

// The one text a tab saves (in its output file) and carries across a
// rebuild: carried_text_with_screen with its terminal, or its carried text
// alone without one. `rows`: the running saver's bound; none: the
// terminal's whole bound (the final save, a rebuild).
std::string text_a_tab_saves(const std::shared_ptr<term::SharedTerminal>& terminal, const CarriedText& carried,
                             std::optional<std::size_t> rows = std::nullopt);

}  // namespace quorvane::headless
