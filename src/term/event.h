// Events the terminal reports while it processes output. Replies that must
// reach the program (device attributes, status and cursor position reports,
// mode reports, the text area size in characters) are PtyWrite events whose
// text is to be written to the pseudo-terminal; everything else is
// information or a request that the listener may answer or drop.
#pragma once

#include <string>

namespace quorvane::term {

enum class EventKind {
  PtyWrite,            // text: bytes to write back to the program
  Title,               // text: the new window title
  ResetTitle,
  Bell,
  ClipboardStore,      // text: the decoded clipboard payload; index: selector byte
  ClipboardLoad,       // index: selector byte; answer expected as OSC 52
  ColorRequest,        // index: palette index (0-255) or 256 + dynamic colour (10 fg, 11 bg, 12 cursor) - 10
  TextAreaSizeRequest, // the text area size in pixels was asked for
  CursorBlinkingChange,
};

struct Event {
  EventKind kind;
  std::string text;
  int index = 0;
};

// The listener interface: one operation. Called with the terminal's lock held,
// on the thread that drives the terminal; it must not take that lock.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void send_event(const Event& event) = 0;
};

// A listener that drops every event.
class NullListener final : public EventListener {
 public:
  void send_event(const Event&) override {}
};

}  // namespace quorvane::term
