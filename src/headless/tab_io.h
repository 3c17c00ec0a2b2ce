// How bytes reach a tab's program and its screen from the daemon: terminal
// replies through TabEventProxy, input through send_input_bytes (with the
// lock check), and a tab's carried text shown in front of what it printed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "headless/log_sink.h"
#include "headless/tab.h"
#include "headless/tab_jobs.h"
#include "term/event.h"
#include "term/shared_terminal.h"

namespace quorvane::headless {

inline constexpr std::string_view kLockedInputFormat = "send_input_bytes called on locked tab {} \u2014 dropping {} bytes";

// The terminal's listener: terminal replies (PTY writes) go to the program
// as input through the event loop in the slot; every other event is dropped.
class TabEventProxy final : public term::EventListener {
 public:
  explicit TabEventProxy(std::shared_ptr<EventProxySlot> slot) : slot_(std::move(slot)) {}
  void send_event(const term::Event& event) override;

 private:
  std::shared_ptr<EventProxySlot> slot_;
};

// Writes `bytes` to the tab's program unless the tab is locked (by hand or
// by its schedule): then the bytes are dropped with a warning.
void send_input_bytes(Tab& tab, std::vector<std::uint8_t> bytes, const LogSink& log = daemon_log_sink);

// Feeds saved screen text into the terminal through a fresh parser: each
// line (a "\r" before its "\n" removed) followed by "\r\n".
void feed_saved_output(term::SharedTerminal& terminal, std::string_view text);

// Shows saved text (lines joined with "\n", as exported) in front of what the
// terminal's main screen holds, whichever screen is active: a full-screen
// program's display stays as it is, and the text is there once it leaves.
// `goes_in_front`, when given, is asked under the terminal's lock right
// before the text would go in; false leaves the terminal as it is. `then`
// runs under the same lock right after the text went in. Returns whether
// it went in.
bool show_in_front(term::SharedTerminal& terminal, std::string_view text,
                   const std::function<bool(const term::Terminal&)>& goes_in_front = nullptr,
                   const std::function<void()>& then = nullptr);

// Shows the tab's carried text once: takes it out and, when the one rule
// of carried_goes_in_front lets it (the terminal lost no row since, so
// nothing lies between), shows it in front of what the tab printed since
// it was started (show_in_front), marks it shown and drops the preview
// cache (debug line "restoring {} chars of output for '{}'"); a text the
// rule refuses is dropped, as its terminal dropped or cleared what
// followed it. Nothing happens while the text is still being read (the main loop
// asks again at each pass for the front tab, so a restored tab brought to
// the front before its text was read shows it as soon as it has been), nor
// while the tab has a job in flight (`jobs`; none before the main loop
// runs): the job took the text with the tab's terminal, and its finish
// shows it. Whatever shows a tab's carried text comes through here.
void replay_restored_output(Tab& tab, const TabJobs* jobs);

}  // namespace quorvane::headless
