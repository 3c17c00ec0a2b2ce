/*
 * Turns one client WebSocket frame into a queued tab request or a close reason. The first byte is
 * a tag. Input bytes pass through dedup_ws_input, which drops or trims a frame that repeats keys
 * just sent one by one, before being queued with an input hold. Every tag is handled under the
 * shared state's lock after the credential and the tab are checked, so a revoked session or a
 * vanished tab stops the frame before anything is queued. An environment switch logs each input
 * frame and its dedup outcome to stderr.
 */
#include "api_ws/client_message.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "api_ws/frames.h"
#include "lib/log.h"
#include "lib/log_repeats.h"
#include "lib/unix_time.h"
#include "model/ws_payloads.h"
#include "schedule/lock.h"

namespace quorvane::api_ws {
namespace {

constexpr std::uint8_t kEsc = 0x1B;

// Visible ASCII without space; only these single keys build the run that later frames are compared
// against.
bool printable_key(std::uint8_t b) { return b >= 0x21 && b <= 0x7E; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool starts_with_bytes(std::span<const std::uint8_t> s, const Bytes& prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// The close of a stream whose connection has as many requests or bytes
// queued as it may (the refusal was logged where it was decided).
WsCloseReason connection_full() {
  return WsCloseReason{kCloseTryAgainLater, std::string(daemon_state::kConnectionQueueFull)};
}

}  // namespace

// Frames led by escape, and single bytes, always pass. A longer frame within kDedupWindow of the
// last input is compared with the run: after keys 'l' and 's', the frame "ls" is dropped and the
// frame "ls -l" sends " -l".
std::optional<Bytes> dedup_ws_input(WsInputDedup& state, std::span<const std::uint8_t> payload, MonoInstant now) {
  const Bytes whole(payload.begin(), payload.end());
  // Sent whole, leaving the run and its time untouched.
  if (!payload.empty() && payload[0] == kEsc) return whole;
  if (payload.size() == 1) {
    if (printable_key(payload[0])) {
      state.recent.push_back(payload[0]);
    } else {
      // A non-printable single key, such as space, Enter or a control byte, ends the run.
      state.recent.clear();
    }
    state.last = now;
    return whole;
  }
  // A now earlier than last counts as recent.
  const bool recent_enough = state.last && (now < *state.last || now - *state.last < kDedupWindow);
  if (recent_enough && !state.recent.empty()) {
    if (payload.size() == state.recent.size() && starts_with_bytes(payload, state.recent)) {
      // The run is kept but its time is refreshed, so a repeated echo keeps being dropped within
      // the window.
      state.last = now;
      return std::nullopt;
    }
    if (payload.size() > state.recent.size() && starts_with_bytes(payload, state.recent)) {
      Bytes tail(payload.begin() + static_cast<std::ptrdiff_t>(state.recent.size()), payload.end());
      // The longer frame becomes the new run, so a later frame extending it is trimmed again.
      state.recent = whole;
      state.last = now;
      return tail;
    }
  }
  // Any other frame replaces the run whole; the same frame arriving again within the window is
  // then dropped.
  state.recent = whole;
  state.last = now;
  return whole;
}

std::optional<Bytes> dedup_ws_input(WsInputDedup& state, std::span<const std::uint8_t> payload) {
  return dedup_ws_input(state, payload, std::chrono::steady_clock::now());
}

bool ws_debug_input_enabled() {
  static std::once_flag once;
  static bool enabled = false;
  // The environment is read once per process; later changes to it are not seen.
  std::call_once(once, [] { enabled = std::getenv(kDebugInputEnv) != nullptr; });
  return enabled;
}

// Labels the outcome DROP when there is none, send-as-is when it equals the payload, else
// send-suffix(kept/total); bytes outside visible ASCII show as '.'.
std::string ws_debug_input_line(std::size_t index, std::span<const std::uint8_t> payload,
                                const std::optional<Bytes>& outcome, std::uint64_t now_ms) {
  std::string line = fmt::format("[ws-in tab={} t={}] len={} hex=[", index, now_ms, payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i) line.push_back(' ');
    line += fmt::format("{:02x}", payload[i]);
  }
  line += "] repr=\"";
  for (std::uint8_t b : payload) line.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
  line += "\" -> ";
  if (!outcome) {
    line += "DROP";
  } else if (outcome->size() == payload.size() && std::equal(outcome->begin(), outcome->end(), payload.begin())) {
    line += "send-as-is";
  } else {
    line += fmt::format("send-suffix({}/{})", outcome->size(), payload.size());
  }
  line.push_back('\n');
  return line;
}

void ws_debug_input_log(std::size_t index, std::span<const std::uint8_t> payload,
                        const std::optional<Bytes>& outcome) {
  // Written straight to the stderr descriptor, bypassing stdio buffering; a failed write is
  // ignored.
  const std::string line = ws_debug_input_line(index, payload, outcome, lib::unix_millis_now());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string unknown_tag_reason(std::uint8_t tag) {
  return fmt::format("{}0x{:02x}", kReasonUnknownTagPrefix, tag);
}

std::optional<WsCloseReason> handle_ws_client_message(std::span<const std::uint8_t> message,
                                                      const WsMessageContext& ctx) {
  if (message.empty()) return WsCloseReason{kCloseProtocolError, std::string(kReasonEmptyFrame)};
  // Refused before the tag is read, so every tag, resize and activation included, closes a
  // read-only stream.
  if (ctx.session_read_only || ctx.daemon_read_only) {
    return WsCloseReason{kClosePolicy, std::string(kReasonReadOnly)};
  }
  const std::uint8_t tag = message[0];
  const auto payload = message.subspan(1);
  auto& shared = *ctx.shared;

  // The checks and the queueing run inside one call of with(), so they see one consistent state.
  return shared.data().with([&](daemon_state::SharedStateData& d) -> std::optional<WsCloseReason> {
    // Checked under the same lock as the queueing: nothing a revoked
    // session sends reaches the tab.
    if (ctx.credential && !ws_credential_live(d, ctx.tab_id, *ctx.credential)) {
      return WsCloseReason{kClosePolicy, std::string(kReasonCredentialRevoked)};
    }
    std::size_t pos = 0;
    const daemon_state::TabSnapshot* snap = daemon_state::find_snapshot_by_id(d.snapshots, pos, ctx.tab_id);
    if (!snap) return WsCloseReason{kCloseGoingAway, std::string(kReasonTabVanished)};
    // The position used in the logs and the debug line.
    const std::size_t index = pos - 1;
    // Every message that names a live tab wakes the loop, refused or not.
    daemon_state::wake_main_loop(shared);
    const std::string tab_id(ctx.tab_id);

    switch (tag) {
      case kTagInput: {
        // Only input is refused for a locked tab; the other tags are not checked against the lock.
        if (schedule::tab_locked(snap->locked, snap->schedule)) {
          return WsCloseReason{kClosePolicy, std::string(kReasonTabLocked)};
        }
        auto pass = dedup_ws_input(*ctx.dedup, payload);
        if (ws_debug_input_enabled()) ws_debug_input_log(index, payload, pass);
        // A dropped or empty outcome queues nothing and keeps the stream open.
        if (pass && !pass->empty()) {
          // The hold is taken for the bytes left after dedup, not for the frame's size.
          std::optional<daemon_state::TabHold> hold = daemon_state::hold_input(shared, *snap, pass->size());
          if (!hold) {
            lib::warn_repeated(kLogTarget, kInputFullKind,
                               fmt::format(fmt::runtime(kRefusedLog), index, daemon_state::kInputQueueFull));
            return WsCloseReason{kCloseTryAgainLater, std::string(daemon_state::kInputQueueFull)};
          }
          // The hold moves into the queued entry; a full connection queue closes the stream with
          // try-again-later.
          if (!daemon_state::queue_input(d, {tab_id, std::move(*pass), std::move(*hold)}, ctx.connection)) {
            return connection_full();
          }
        }
        return std::nullopt;
      }
      case kTagResize: {
        // Resize is only logged at debug level; a malformed one is ignored rather than closed on.
        if (auto r = model::ws_resize_from_json(as_text(payload))) {
          QV_DEBUG(kLogTarget, kResizeLogFormat, index, r->cols, r->rows);
        }
        return std::nullopt;
      }
      case kTagActivate:
        // Assigned, not appended, so repeated activations leave one pending request, and no
        // connection or size is passed for it.
        daemon_state::queue_for<&daemon_state::PendingRequests::activate_request>(d, tab_id) = tab_id;
        return std::nullopt;
      case kTagRename: {
        auto r = model::ws_rename_from_json(as_text(payload));
        // A malformed rename closes the stream, unlike a malformed resize.
        if (!r) return WsCloseReason{kCloseProtocolError, std::string(kReasonBadRename)};
        // Given the connection and the payload's size; a null queue means the connection is full.
        auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::rename_requests>(
            d, tab_id, ctx.connection, payload.size());
        if (!queue) return connection_full();
        queue->push_back({tab_id, std::move(r->name)});
        return std::nullopt;
      }
      case kTagClose: {
        // Passed the payload's size like rename, though a close carries nothing but the tab id.
        auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::close_requests>(
            d, tab_id, ctx.connection, payload.size());
        if (!queue) return connection_full();
        queue->push_back(tab_id);
        return std::nullopt;
      }
      default:
        // The reason carries the unknown tag byte in hex after kReasonUnknownTagPrefix.
        return WsCloseReason{kCloseProtocolError, unknown_tag_reason(tag)};
    }
  });
}

}  // namespace quorvane::api_ws
