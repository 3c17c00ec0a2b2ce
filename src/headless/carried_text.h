// Text a tab carries but has not shown yet: the screen text of a restored tab
// that was not in front at start-up, or the old text of a tab rebuilt while
// not in front. It is shown (before what the tab printed since) when the tab
// first comes to the front, and until then it is saved in front of the
// tab's own output, so nothing the tab printed meanwhile is lost.
//
// The text is immutable and shared, so the output saver reads it without a
// copy. It is bounded like the terminal's own history: no more lines than
// the terminal keeps, so rebuilding a tab any number of times costs the
// same memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "term/shared_terminal.h"

namespace quorvane::headless {

class CarriedText {
 public:
  CarriedText() = default;
  CarriedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  CarriedText(const char* text) : CarriedText(std::string(text)) {}
  CarriedText(std::optional<std::string> text) {
    if (text) text_ = std::make_shared<const std::string>(std::move(*text));
  }

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  void reset() { text_.reset(); }

  friend bool operator==(const CarriedText& a, std::string_view b) { return a.text_ && *a.text_ == b; }
  friend bool operator==(const CarriedText& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const CarriedText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const CarriedText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!b || *a.text_ == *b);
  }
  friend std::ostream& operator<<(std::ostream& os, const CarriedText& t) {
    return t.text_ ? os << '"' << *t.text_ << '"' : os << "(none)";
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// The most lines a tab's carried text keeps: as many as its terminal holds
// (the scrollback plus the screen).
std::size_t carried_line_limit(int screen_rows);
std::size_t carried_line_limit(term::SharedTerminal& terminal);

// The last `max_lines` lines of `text` (lines end at "\n").
std::string_view last_lines(std::string_view text, std::size_t max_lines);

// The carried text followed by what the tab shows now (an exported text,
// lines joined with "\n"): the carried text's lines are cut from the front
// so that the whole keeps at most `max_lines` lines; what is shown is never
// cut. Either part may be empty.
std::string carried_then(std::string_view carried, std::string_view shown, std::size_t max_lines);

// The carried text in front of `shown`, the whole of what `terminal` holds
// (its export without a line limit), within as many lines as the terminal
// keeps (carried_then). A terminal whose history is full may have dropped
// lines of its own: it takes none in front of them, so no older line
// stands across the gap they left.
std::string carried_in_front_of(std::string_view carried, std::string_view shown, term::SharedTerminal& terminal);

}  // namespace quorvane::headless
