// Helpers for the terminal tests: feed text, read rows back as text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "term/processor.h"
#include "term/terminal.h"

namespace quorvane::term::testing {

// Listener that keeps every event in arrival order, for tests to inspect after feeding.
struct RecordingListener : EventListener {
  std::vector<Event> events;
  void send_event(const Event& e) override { events.push_back(e); }
  // Concatenates the text of PtyWrite events in order, giving the bytes the terminal sends back to
  // the program.
  std::string pty_writes() const {
    std::string out;
    for (const Event& e : events)
      if (e.kind == EventKind::PtyWrite) out += e.text;
    return out;
  }
  int count(EventKind k) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == k;
    return n;
  }
};

// Encodes one code point as UTF-8 in one to four bytes, chosen by range. For example, U+4F60 gives
// 0xe4 0xbd 0xa0: 0x4 comes from bits 12 and up, 0x3d from bits 6 to 11, and 0x20 from bits 0 to
// 5.
inline std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}

// The row's characters (spacers skipped, marks appended), trailing spaces cut.
inline std::string row_text(const Terminal& t, int line) {
  const Row& r = t.row(line);
  std::string s;
  for (int x = 0; x < r.cols(); ++x) {
    const Cell& c = r[x];
    // Spacer cells are skipped, so a wide character appears once in the text.
    if (c.has(flags::kWideCharSpacer) || c.has(flags::kLeadingWideCharSpacer)) continue;
    // An empty cell (ch 0) reads as a space, which is trimmed if it trails.
    s += utf8(c.ch == 0 ? U' ' : c.ch);
    for (char32_t m : r.marks(x)) s += utf8(m);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every screen row's text, joined with '|'.
inline std::string screen_text(const Terminal& t) {
  std::string s;
  for (int y = 0; y < t.screen_rows(); ++y) {
    // A 3-row blank screen reads "||".
    if (y) s += '|';
    s += row_text(t, y);
  }
  return s;
}

struct Fixture {
  // Declared before term, so the listener already exists when term's constructor receives it. The
  // shared pointer lets the test read what the terminal sends.
  std::shared_ptr<RecordingListener> events = std::make_shared<RecordingListener>();
  Terminal term;
  // One processor per fixture keeps parser state between feed calls, so a sequence split across
  // two feeds still completes.
  Processor proc;
  Fixture(int cols, int rows, int scrollback = kDefaultScrollback) : term(cols, rows, events, scrollback) {}
  // Returns the fixture so calls can be chained.
  Fixture& feed(std::string_view s) {
    proc.advance(term, s);
    return *this;
  }
};

}  // namespace quorvane::term::testing
