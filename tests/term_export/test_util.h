// Terminals filled by feeding bytes, as a tab's output would.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "term/processor.h"
#include "term/shared_terminal.h"
#include "term/terminal.h"

namespace quorvane::term_export::testing {

inline std::shared_ptr<term::SharedTerminal> make_terminal(int cols, int rows, std::string_view bytes,
                                                           int scrollback = term::kDefaultScrollback) {
  auto t = std::make_shared<term::SharedTerminal>(cols, rows, nullptr, scrollback);
  auto locked = t->lock();
  term::Processor p;
  p.advance(*locked, bytes);
  return t;
}

// "line 0\r\nline 1\r\n..." for lines [from, to).
inline std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) {
    if (i != from) s += "\r\n";
    s += "line " + std::to_string(i);
  }
  return s;
}

}  // namespace quorvane::term_export::testing
