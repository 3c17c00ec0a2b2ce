// The status frame a session sends first and again whenever it changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api_ws/box_board.h"
#include "api_ws/box_counts.h"
#include "daemon_state/shared_state.h"
#include "model/ws_payloads.h"
#include "schedule/schedule.h"

namespace quorvane::api_ws {

inline constexpr std::string_view kAgentThinking = "thinking";
inline constexpr std::string_view kAgentWaiting = "waiting";
inline constexpr std::string_view kAgentError = "error";

struct BuiltStatus {
  model::WsTabStatus status;
  std::optional<schedule::UtcChange> next_change;
  std::optional<std::string> cwd;  // where the boxes are counted; none: nowhere
};

// The status of one tab from its published snapshot, evaluated at `now`,
// without the box counts.
BuiltStatus status_from_snapshot(const daemon_state::TabSnapshot& snap, schedule::UtcInstant now);

// The status as a session builds it: the snapshot read under the shared
// state's lock, the boxes counted after it is released (through `counts`).
// With a board, the counts are the board's last known ones and nothing is
// walked here (`counts` takes them).
std::optional<BuiltStatus> build_ws_tab_status(daemon_state::SharedState& shared, std::string_view tab_id,
                                               bool session_read_only, BoxCounts& counts,
                                               BoxCountBoard* board = nullptr);

}  // namespace quorvane::api_ws
