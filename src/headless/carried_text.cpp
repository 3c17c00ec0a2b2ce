#include "headless/carried_text.h"

#include <utility>

#include "term/terminal.h"

namespace quorvane::headless {

std::size_t carried_line_limit(int screen_rows) {
  return static_cast<std::size_t>(term::kDefaultScrollback) + static_cast<std::size_t>(screen_rows > 0 ? screen_rows : 1);
}

std::size_t carried_line_limit(term::SharedTerminal& terminal) {
  return carried_line_limit(terminal.with([](term::Terminal& t) { return t.screen_rows(); }));
}

std::string_view last_lines(std::string_view text, std::size_t max_lines) {
  if (max_lines == 0) return std::string_view();
  // A line feed that ends the text ends its last line; it starts none.
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (std::size_t kept = 0; pos > 0;) {
    const std::size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (++kept == max_lines) return text.substr(nl + 1);
    pos = nl;
  }
  return text;
}

std::string carried_then(std::string_view carried, std::string_view shown, std::size_t max_lines) {
  if (shown.empty()) return std::string(last_lines(carried, max_lines));
  // The lines the shown text fills leave the rest to the carried text's end.
  std::size_t shown_lines = 1;
  for (char c : shown) shown_lines += c == '\n';
  if (shown_lines >= max_lines || carried.empty()) return std::string(shown);
  std::string_view before = last_lines(carried, max_lines - shown_lines);
  std::string out;
  out.reserve(before.size() + 1 + shown.size());
  out.append(before);
  if (!before.empty() && before.back() != '\n') out.push_back('\n');
  out.append(shown);
  return out;
}

std::string carried_in_front_of(std::string_view carried, std::string_view shown, term::SharedTerminal& terminal) {
  const auto [history, rows] = terminal.with([](term::Terminal& t) { return std::pair(t.history_size(), t.screen_rows()); });
  if (history >= term::kDefaultScrollback) return std::string(shown);
  return carried_then(carried, shown, carried_line_limit(rows));
}

}  // namespace quorvane::headless
