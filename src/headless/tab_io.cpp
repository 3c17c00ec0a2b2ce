#include "headless/tab_io.h"

#include <fmt/format.h>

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

void feed_saved_output(term::SharedTerminal& terminal, std::string_view text) {
  if (text.empty()) return;
  term::Processor parser;
  terminal.with([&](term::Terminal& t) {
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
  });
}

void replay_restored_output(Tab& tab) {
  if (!tab.pending_output) return;
  std::string text = std::move(*tab.pending_output);
  tab.pending_output.reset();
  if (tab.terminal) feed_saved_output(*tab.terminal, text);
  tab.preview_cache.reset();
}

}  // namespace quorvane::headless
