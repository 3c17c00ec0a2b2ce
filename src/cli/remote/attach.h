// remote attach: mirror one remote tab in the local terminal (raw mode),
// forwarding keys until Ctrl-Q. The pieces a test can drive on their own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "remote/channel.h"
#include "remote/remote_client.h"

namespace quorvane::cli::remote {

inline constexpr char kDetachKey = 0x11;  // Ctrl-Q
inline constexpr char kForwarderThreadName[] = "quorvane-attach-stdin";

// The terminal's raw mode. The real one works on standard input through
// termios; tests give their own.
class TerminalMode {
 public:
  virtual ~TerminalMode() = default;
  // Error: the system's text.
  virtual lib::Status enter_raw() = 0;
  virtual void leave_raw() = 0;
};
std::unique_ptr<TerminalMode> stdin_terminal_mode();

// What one read of standard input sends: the bytes before the first 0x11
// (all of them without one), and whether a 0x11 was seen.
struct KeyChunk {
  std::string send;
  bool detach = false;
};
KeyChunk split_at_detach(std::string_view bytes);

// The bytes an Output event of the attached tab writes: the screen is
// cleared first (ESC "[2J" ESC "[H") when the remote sent the output whole
// again.
std::string draw_output(bool reset, std::string_view bytes);

// Body of the "quorvane-attach-stdin" thread: reads up to 256 bytes at a
// time from `fd`, sends them as Input for `tab_id`, pauses 50 ms; ends on
// Ctrl-Q (setting `detach`), end of input, a read error, a closed command
// channel, or — checked every 50 ms while waiting for input — `detach` set
// by the attach loop.
void attach_stdin_forwarder(quorvane::remote::Sender<quorvane::remote::RemoteCommand> commands, std::string tab_id,
                            std::shared_ptr<std::atomic<bool>> detach, int fd);

}  // namespace quorvane::cli::remote
