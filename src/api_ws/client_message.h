// What a viewer sends over a tab's terminal stream, turned into requests for
// the main loop, and the filter that drops input a client sends twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_ws/credential.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_ws {

inline constexpr std::string_view kLogTarget = "quorvane::api_ws";

// Close codes of refused client messages.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kClosePolicy = 1008;
// Input beyond what may wait for the tab (try again once it reads), and a
// session beyond its credential class's share of the listener.
inline constexpr std::uint16_t kCloseTryAgainLater = 1013;

inline constexpr std::string_view kReasonTabVanished = "tab vanished";
inline constexpr std::string_view kReasonEmptyFrame = "empty frame";
inline constexpr std::string_view kReasonBadRename = "bad rename payload";
inline constexpr std::string_view kReasonUnknownTagPrefix = "unknown tag ";
inline constexpr std::string_view kReasonReadOnly = "read-only";
inline constexpr std::string_view kReasonTabLocked = "tab locked";
inline constexpr std::string_view kReasonNoSessionRoom = "too many share-link sessions; try again later";

// A stream closed for what it asked beyond a bound, logged once per interval
// with a count (placeholders: the tab's index, the cause).
inline constexpr std::string_view kRefusedLog = "ws: closing a stream of tab {}: {}";
inline constexpr std::string_view kInputFullKind = "ws-input-queue-full";

inline constexpr std::string_view kResizeLogFormat = "ws resize for tab {}: {}x{} (no-op v1)";
inline constexpr const char* kDebugInputEnv = "QUORVANE_WS_DEBUG_INPUT";

// Repeats within this time of the last input are looked at by the filter.
inline constexpr std::chrono::milliseconds kDedupWindow{200};

struct WsCloseReason {
  std::uint16_t code = 0;
  std::string reason;
  friend bool operator==(const WsCloseReason&, const WsCloseReason&) = default;
};

using Bytes = std::vector<std::uint8_t>;
using MonoInstant = std::chrono::steady_clock::time_point;

// One per session, created empty.
struct WsInputDedup {
  Bytes recent;                    // printable keys typed one per message
  std::optional<MonoInstant> last; // last input that was not an escape sequence
};

// The filter's answer: none drops the input; otherwise the bytes to send
// (all of the payload or its tail). Updates `state`.
std::optional<Bytes> dedup_ws_input(WsInputDedup& state, std::span<const std::uint8_t> payload, MonoInstant now);
std::optional<Bytes> dedup_ws_input(WsInputDedup& state, std::span<const std::uint8_t> payload);

// The tracing switch: the variable is present (any value), read once per
// process.
bool ws_debug_input_enabled();
// One trace line (without going through the logger).
std::string ws_debug_input_line(std::size_t index, std::span<const std::uint8_t> payload,
                                const std::optional<Bytes>& outcome, std::uint64_t now_ms);
void ws_debug_input_log(std::size_t index, std::span<const std::uint8_t> payload,
                        const std::optional<Bytes>& outcome);

// "unknown tag 0x05"
std::string unknown_tag_reason(std::uint8_t tag);

struct WsMessageContext {
  bool session_read_only = false;
  bool daemon_read_only = false;
  daemon_state::SharedState* shared = nullptr;
  std::string_view tab_id;
  WsInputDedup* dedup = nullptr;
  // The session's credential; none skips the check.
  const WsCredential* credential = nullptr;
  // The stream's connection (0: not known), whose queued requests are
  // bounded (daemon_state::kMaxQueuedRequestsPerConnection).
  std::uint64_t connection = 0;
};

// Checks one client message (tag included) and queues its request for the
// main loop, waking it. None: accepted; otherwise the close code and reason
// the session closes the stream with. Blocks only on the shared state's and
// the wake signal's mutexes.
std::optional<WsCloseReason> handle_ws_client_message(std::span<const std::uint8_t> message,
                                                      const WsMessageContext& ctx);

}  // namespace quorvane::api_ws
