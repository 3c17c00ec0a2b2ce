// The remote client thread: follows one remote endpoint's tabs in a client
// process. It polls the tab list every second and every tab's output every
// 250 ms (as deltas), sends what it sees to its owner as events, and carries
// out the owner's commands. Owner and thread share only the two channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "model/remote_endpoint.h"
#include "remote/channel.h"
#include "remote/remote_tab.h"

namespace quorvane::remote {

inline constexpr std::string_view kRemoteLogTarget = "quorvane::remote";
inline constexpr std::string_view kThreadNamePrefix = "quorvane-remote-";

using Instant = std::chrono::steady_clock::time_point;

// Commands, owner to thread; each but Shutdown names its tab by id.
namespace remote_command {
struct Input {
  std::string tab_id;
  std::string bytes;
};
struct Activate {
  std::string tab_id;
};
struct Rename {
  std::string tab_id;
  std::string name;
};
struct Close {
  std::string tab_id;
};
struct Shutdown {};
}  // namespace remote_command
using RemoteCommand = std::variant<remote_command::Input, remote_command::Activate, remote_command::Rename,
                                   remote_command::Close, remote_command::Shutdown>;

// "input", "activate", "rename", "close", "shutdown".
std::string_view command_kind_word(const RemoteCommand& cmd);

// Events, thread to owner.
namespace remote_event {
struct Tabs {
  std::vector<RemoteTab> tabs;
  // After a failed poll: the failure text and when the poll began.
  std::optional<std::pair<std::string, Instant>> last_error;
};
struct Output {
  std::string tab_id;
  std::string bytes;
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;  // row, column
  bool reset = false;
};
struct Error {
  std::string text;
};
}  // namespace remote_event
using RemoteEvent = std::variant<remote_event::Tabs, remote_event::Output, remote_event::Error>;

// The thread's time: the monotonic clock, the back-off sleep and the length
// of the timed command wait. Tests replace it with virtual time.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Instant now() { return std::chrono::steady_clock::now(); }
  virtual void sleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }
  // How long the command wait really blocks when it would wait `d`.
  virtual std::chrono::milliseconds wait_slice(std::chrono::milliseconds d) { return d; }
};

// Successive back-off sleeps: 1, 2, 4, 8, 16, 30, 30, ... seconds.
inline std::int64_t next_backoff(std::int64_t backoff) { return std::min<std::int64_t>(backoff, 15) * 2; }

// The owner's handle. Destroying it sends Shutdown and joins the thread.
class RemoteClient {
 public:
  RemoteClient(Sender<RemoteCommand> commands, Receiver<RemoteEvent> events, std::string label,
               std::thread thread);
  RemoteClient(RemoteClient&&) noexcept = default;
  RemoteClient& operator=(RemoteClient&&) = delete;
  ~RemoteClient();

  // A copy of the command sender (for a second owner thread).
  Sender<RemoteCommand> commands() const { return commands_; }
  bool send(RemoteCommand cmd) const { return commands_.send(std::move(cmd)); }
  Receiver<RemoteEvent>& events() { return events_; }
  const std::string& label() const { return label_; }

 private:
  Sender<RemoteCommand> commands_;
  Receiver<RemoteEvent> events_;
  std::string label_;
  std::thread thread_;
};

// Starts the thread "quorvane-remote-<label>" (the system name cut to 15
// bytes) on a copy of `ep`; nothing when it cannot be started (logged).
std::optional<RemoteClient> spawn_remote_client(const model::RemoteEndpoint& ep,
                                                std::shared_ptr<LoopClock> clock = nullptr);

// The thread body; runs until Shutdown or until every command sender is
// gone.
void remote_sidecar_loop(const model::RemoteEndpoint& ep, Receiver<RemoteCommand>& commands,
                         const Sender<RemoteEvent>& events, LoopClock& clock);

// The first tab list, waiting at most 5 s. A first poll that failed is an
// error with its failure text. Other errors: "timed out waiting for /tabs",
// "interrupted" (process shutdown flag), "client thread disconnected", or
// the text of an Error event.
lib::Result<std::vector<RemoteTab>> wait_first_tabs_event(Receiver<RemoteEvent>& events);

// The index of the remote tab `selector` names (match_remote_tab), or of
// the first active tab without one. Errors: "could not start the remote
// client thread", those of wait_first_tabs_event and match_remote_tab, and
// "remote has no active tab; pass --tab <name|#idx>".
lib::Result<std::uint64_t> resolve_remote_tab_index(const model::RemoteEndpoint& ep,
                                                    const std::optional<std::string>& selector);

}  // namespace quorvane::remote
