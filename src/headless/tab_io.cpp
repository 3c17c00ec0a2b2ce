#include "headless/tab_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "lib/log.h"
#include "schedule/lock.h"
#include "term/processor.h"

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
  for_each_carried_line(text, [&](std::string_view line) {
    parser.advance(t, line);
    parser.advance(t, std::string_view("\r\n"));
  });
}

}  // namespace

void feed_saved_output(term::SharedTerminal& terminal, std::string_view text) {
  if (text.empty()) return;
  term::Processor parser;
  terminal.with([&](term::Terminal& t) { feed_lines(parser, t, text); });
}

bool show_in_front(term::SharedTerminal& terminal, std::string_view text,
                   const std::function<bool(const term::Terminal&)>& goes_in_front,
                   const std::function<void()>& then) {
  if (text.empty()) return false;
  // Laid out in a terminal of its own first, without holding the tab's
  // (its reader goes on meanwhile): the tab's program may have set modes (no
  // autowrap, insert mode, a scroll region) that would garble it, and its
  // rows go in front of the main screen's whatever screen is active.
  const auto [cols, rows, history] = terminal.with([](term::Terminal& t) {
    const term::Grid& main = t.main_grid();
    return std::tuple(main.cols(), main.screen_rows(), main.max_history());
  });
  term::Terminal laid_out(cols, rows, nullptr, history);
  term::Processor parser;
  feed_lines(parser, laid_out, text);
  return terminal.with([&](term::Terminal& t) {
    if (goes_in_front && !goes_in_front(t)) return false;
    t.put_in_front(laid_out);
    if (then) then();
    return true;
  });
}

void replay_restored_output(Tab& tab, const TabJobs* jobs) {
  // A saved text still being read is shown once it has been (the main loop
  // asks again at each pass): the caller never waits for it.
  if (!tab.carried_text.ready() || tab.carried_text.none()) return;
  if (jobs && jobs->busy(daemon_state::text_of(tab.id))) return;
  const CarriedText text = std::move(tab.carried_text);
  tab.carried_text.reset();
  if (const std::string* shown = text.read(); shown && tab.terminal) {
    // The rule every save asks too, asked again under the lock the text
    // goes in with: a terminal that dropped or cleared rows since holds
    // what followed a gap, and the text stays out of it.
    const auto goes_in_front = [&](const term::Terminal& t) { return carried_goes_in_front(text, t); };
    if (tab.terminal->with(goes_in_front)) {
      QV_DEBUG(kLogTarget, "restoring {} chars of output for '{}'", shown->size(), daemon_state::text_of(tab.name));
      // Marked under the terminal's lock: whatever takes the terminal's rows
      // from then on leaves this text out, a saver or a job that took it
      // before included.
      (void)show_in_front(*tab.terminal, *shown, goes_in_front, [&] { text.mark_shown(); });
    }
  }
  tab.preview_cache.reset();
}

}  // namespace quorvane::headless
