/*
 * Turns a tab's published snapshot into the status a session sends. status_from_snapshot copies
 * the name and size, evaluates the schedule at the given instant, and applies the lock. It also
 * sets the colour, the agent state, the build and the folder whose boxes are counted.
 * build_ws_tab_status reads that snapshot under the shared state's lock. Only after the lock is
 * released does it fill the box counts, either from a board's last known tally or by walking the
 * folder itself.
 */
#include "api_ws/status.h"

#include "daemon_state/build_id.h"
#include "schedule/lock.h"

namespace quorvane::api_ws {
namespace {

// Maps the snapshot's numeric agent state to its wire name; any other value gives no agent state
// rather than a guess.
std::optional<std::string> agent_state_name(std::uint8_t state) {
  switch (state) {
    case 0: return std::string(kAgentThinking);
    case 1: return std::string(kAgentWaiting);
    case 2: return std::string(kAgentError);
    default: return std::nullopt;
  }
}

}  // namespace

BuiltStatus status_from_snapshot(const daemon_state::TabSnapshot& snap, schedule::UtcInstant now) {
  BuiltStatus b;
  auto& s = b.status;
  s.name = snap.name ? *snap.name : std::string();
  s.cols = snap.cols;
  s.rows = snap.rows;
  if (snap.schedule) {
    // The schedule is evaluated at `now`, so the same snapshot gives a different lock and next
    // change as time passes.
    const schedule::ScheduleState st = schedule::schedule_state_at(*snap.schedule, now);
    s.schedule_tz = snap.schedule->tz;
    s.schedule_rule = snap.schedule->rule;
    b.next_change = st.next_change;
    if (st.next_change) {
      s.schedule_next = model::format_rfc3339_utc(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(*st.next_change));
    }
    if (!st.open) {
      s.locked = true;
      s.lock_reason = std::string(schedule::kLockReasonSchedule);
    }
  }
  // Applied after the schedule, so a manually locked tab reports the manual reason even when the
  // schedule also keeps it closed.
  if (snap.locked) {
    s.locked = true;
    s.lock_reason = std::string(schedule::kLockReasonManual);
  }
  if (snap.color && !snap.color->empty()) s.bg_color = *snap.color;
  if (snap.agent_status) {
    s.agent_state = agent_state_name(snap.agent_status->state);
    s.agent_label = snap.agent_status->label;
  }
  s.build_hash = std::string(daemon_state::build_id());
  // A folder no path reaches has no boxes to count: its path leads to
  // another folder's, or to none.
  if (snap.cwd && *snap.cwd && snap.cwd_reach.kind != lib::FolderReach::Kind::kUnreachable) b.cwd = **snap.cwd;
  return b;
}

std::optional<BuiltStatus> build_ws_tab_status(daemon_state::SharedState& shared, std::string_view tab_id,
                                               bool session_read_only, BoxCounts& counts,
                                               BoxCountBoard* board) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The status is built and returned by value inside the lock, so nothing here points into the
  // snapshots once the lock is released.
  auto built = shared.data().with([&](daemon_state::SharedStateData& d) -> std::optional<BuiltStatus> {
    std::size_t pos = 0;
    const daemon_state::TabSnapshot* snap = daemon_state::find_snapshot_by_id(d.snapshots, pos, tab_id);
    // An unknown tab id yields no status at all, and then no counting happens either.
    if (!snap) return std::nullopt;
    return status_from_snapshot(*snap, now);
  });
  if (!built) return std::nullopt;
  if (board) {
    // Without a folder to count in, the board is not asked and both counts are zero.
    const BoxTally known = built->cwd ? board->known(*built->cwd, session_read_only) : BoxTally{};
    counts.outbox = known.outbox;
    counts.inbox = known.inbox;
  } else {
    count_box_files(counts, built->cwd, session_read_only);
  }
  built->status.outbox_count = counts.outbox;
  built->status.inbox_count = counts.inbox;
  return built;
}

}  // namespace quorvane::api_ws
