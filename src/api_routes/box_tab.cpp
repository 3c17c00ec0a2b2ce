/*
 * Resolves a tab key against the published snapshots inside the state's lock and copies out what a
 * file route needs: working directory, reach and lock state. The report of an unreachable folder
 * to `work` is made only after `with` returns, using the id captured inside.
 */
#include "api_routes/box_tab.h"

#include <chrono>

#include "api_routes/route_rename.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"

namespace quorvane::api_routes {

std::variant<BoxTab, boxes::BoxRefusal> find_box_tab(daemon_state::SharedState& state, const api::TabKeyRef& key,
                                                     box_worker::BoxWork* work) {
  std::string unreachable;  // the tab's id, told outside the lock
  auto found = state.data().with([&](daemon_state::SharedStateData& d) -> std::variant<BoxTab, boxes::BoxRefusal> {
    const api::TabLookup found = find_snapshot(d.snapshots, key);
    if (found.out_of_range) return boxes::BoxRefusal{404, std::string(kIndexOutOfRange)};
    if (!found.index) return boxes::BoxRefusal{404, std::string(kTabNotFound)};
    const daemon_state::TabSnapshot& s = d.snapshots[*found.index];
    BoxTab tab;
    if (s.cwd && *s.cwd) tab.cwd = std::string(**s.cwd);
    tab.reach = s.cwd_reach;
    tab.locked = lock_reason_at(s, std::chrono::system_clock::now()).has_value();
    if (s.cwd_reach.kind == lib::FolderReach::Kind::kUnreachable) unreachable = daemon_state::text_of(s.id);
    return tab;
  });
  // Runs only when the snapshot's folder was judged unreachable and a `work` was given. A refusal
  // leaves `unreachable` empty, so nothing is reported for a missing tab.
  if (!unreachable.empty() && work) work->unreachable_asked(unreachable);
  return found;
}

}  // namespace quorvane::api_routes
