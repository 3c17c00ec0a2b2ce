// The session of one viewer on a tab's terminal stream: status first, the
// replay from the asked offset (with a rendered preview ahead of a large
// replay from the start), then live output, status changes and the client's
// messages until either side goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api_http/types.h"
#include "api_ws/box_board.h"
#include "api_ws/client_message.h"
#include "api_ws/credential.h"
#include "api_ws/preview.h"
#include "daemon_state/shared_state.h"
#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws {

// The first status waits this long at most for the first counts of the
// tab's boxes, so that it shows the files already there; a folder that
// answers its look is counted well within it.
inline constexpr std::chrono::milliseconds kFirstCountWait{1000};
// Output arriving after a wake-up is collected this long into one frame.
inline constexpr std::chrono::milliseconds kBatchPause{2};
// The status check's period; missed ticks are skipped.
inline constexpr std::chrono::milliseconds kTickPeriod{100};
// Most output bytes one frame carries. A viewer further behind gets its
// output in frames of this size one after the other, so a viewer that stops
// reading holds one such frame and nothing more.
inline constexpr std::uint64_t kMaxFrameOutput = 262'144;
// Counted for an output frame beyond its output bytes: frame type, gzip
// header and trailer, and deflate's worst case.
inline constexpr std::size_t kFrameOverhead = 1024;
// What a session holds of the reply budget for its output: while a frame is
// made, its output bytes and the frame built from them, which live at once
// (at most this); once it is made and while it is sent, the frame alone (at
// most one frame's bytes and kFrameOverhead).
inline constexpr std::size_t kMaxOutputHeld = 2 * kMaxFrameOutput + kFrameOverhead;

struct WsSessionStart {
  std::shared_ptr<daemon_state::SharedState> shared;
  std::string tab_id;
  pty_ring::PtyRingHandle output;
  std::uint64_t since = 0;
  // Set (even empty): the client names the store its count belongs to and
  // is told where its bytes start (api_ws/position.h).
  std::optional<std::string> client_store;
  bool session_read_only = false;
  WsCredential credential;
  bool daemon_read_only = false;
  // The number of the connection the stream was opened on (0: not known),
  // for the bound on what one connection may queue.
  std::uint64_t connection = 0;
  // Set: the session is refused; it sends only this close.
  std::optional<WsCloseReason> refusal;
  // Set: the tab's boxes are counted through it, shared with the other
  // sessions and off the listener's thread. None: the session counts them
  // itself as it builds its status.
  std::shared_ptr<BoxCountBoard> box_board;
};

// Takes the switched connection over (with its slot in the listener, which
// the session frees when it ends) and starts the session on its executor
// (the listener's thread). Whatever grows with the tab's store (reading the
// replay and inflating it, rendering the preview, compressing large output)
// runs on the connection's workers, in the lane of the session's credential
// (a replay until the session first caught up with its tab, live work from
// then on), one job per session at a time; the tab's boxes are walked on a
// worker too, never waited for by the session's output. The tab's reader
// wakes the session through the connection's gate. Returns at once; never
// throws.
void start_ws_session(std::unique_ptr<api_http::UpgradedConnection> connection, WsSessionStart start);

}  // namespace quorvane::api_ws
