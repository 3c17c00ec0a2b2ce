#include "headless/tab_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "schedule/lock.h"
#include "term/processor.h"
#include "term/rows_copy.h"

namespace quorvane::headless {

void TabEventProxy::send_event(const term::Event& event) {
  if (event.kind != term::EventKind::PtyWrite) return;
  std::lock_guard<std::mutex> g(slot_->mu);
  if (!slot_->sender) return;
  (void)slot_->sender->send_input(std::vector<std::uint8_t>(event.text.begin(), event.text.end()));
}

void send_input_bytes(Tab& tab, std::vector<std::uint8_t> bytes, const LogSink& log) {
  if (schedule::tab_locked(tab.locked, tab.schedule)) {
    if (log) {
      log(LogLevel::Warn, kLogTarget,
          fmt::format(fmt::runtime(kLockedInputFormat), tab.id ? *tab.id : std::string(), bytes.size()));
    }
    return;
  }
  tab.last_input_at = std::chrono::steady_clock::now();
  (void)tab.event_loop.send_input(std::move(bytes));
}

namespace {

// Feeds each line of `text` (a "\r" before its "\n" removed) followed by
// "\r\n" through `parser`.
void feed_lines(term::Processor& parser, term::Terminal& t, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool terminated = nl != std::string_view::npos;
    if (!terminated) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    parser.advance(t, line);
    parser.advance(t, std::string_view("\r\n"));
    pos = terminated ? nl + 1 : text.size();
  }
}

bool row_blank(const term::Row& r) {
  if (r.has_marks()) return false;
  for (int x = 0; x < r.occupied(); ++x) {
    if (!r[x].is_default_blank()) return false;
  }
  return true;
}

// The newest line of the copy that holds anything (Terminal::row numbering),
// none when all are blank.
std::optional<int> last_written_line(const term::RowsCopy& rows) {
  for (int line = rows.screen_rows() - 1; line >= -rows.history_size(); --line) {
    if (!row_blank(rows.row(line))) return line;
  }
  return std::nullopt;
}

}  // namespace

void put_in_front(term::Terminal& t, const std::function<void(term::Terminal&)>& earlier) {
  const term::RowsCopy since = term::copy_rows(t, static_cast<std::size_t>(t.total_rows()));
  const std::optional<int> last = last_written_line(since);
  // On the alternate screen a full-screen program draws over whatever is
  // put there; an empty grid has nothing to keep behind it.
  if (t.alt_screen_active() || !last) {
    earlier(t);
    return;
  }
  const term::CursorPos cursor = t.cursor();
  const term::Pen pen = t.pen();
  t.set_pen(term::Pen{});
  t.erase_display(2);
  t.erase_display(3);
  t.goto_pos(0, 0);
  earlier(t);
  t.set_pen(term::Pen{});
  t.append_rows(since);
  // append_rows leaves the cursor at the start of the row after the last
  // one; the program's cursor was `below` rows under that last one.
  const int below = cursor.row - *last;
  int row = t.cursor().row - 1 + below;
  const int bottom = t.screen_rows() - 1;
  if (row > bottom) {
    t.goto_pos(bottom, 0);
    for (; row > bottom; --row) t.linefeed();
  }
  t.goto_pos(std::max(row, 0), cursor.col);
  t.set_pen(pen);
}

void feed_saved_output(term::SharedTerminal& terminal, std::string_view text) {
  if (text.empty()) return;
  term::Processor parser;
  terminal.with([&](term::Terminal& t) { feed_lines(parser, t, text); });
}

void replay_restored_output(Tab& tab) {
  if (!tab.pending_output) return;
  const CarriedText text = std::move(tab.pending_output);
  tab.pending_output.reset();
  if (tab.terminal && !text->empty()) {
    tab.terminal->with([&](term::Terminal& t) {
      term::Processor parser;
      put_in_front(t, [&](term::Terminal& at) { feed_lines(parser, at, *text); });
    });
  }
  tab.preview_cache.reset();
}

}  // namespace quorvane::headless
