#include "api_routes/box_tab.h"

#include <chrono>

#include "api/request.h"
#include "api_routes/route_rename.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"

namespace quorvane::api_routes {

std::variant<BoxTab, boxes::BoxRefusal> find_box_tab(daemon_state::SharedState& state, const api::TabKeyRef& key) {
  return state.data().with([&](daemon_state::SharedStateData& d) -> std::variant<BoxTab, boxes::BoxRefusal> {
    std::optional<std::size_t> index;
    if (key.by_id) {
      index = resolve_snapshot(d.snapshots, key);
    } else if (const auto n = api::parse_u64_decimal(key.key)) {
      if (*n >= d.snapshots.size()) return boxes::BoxRefusal{404, std::string(kIndexOutOfRange)};
      index = static_cast<std::size_t>(*n);
    }
    if (!index) return boxes::BoxRefusal{404, std::string(kTabNotFound)};
    const daemon_state::TabSnapshot& s = d.snapshots[*index];
    BoxTab tab;
    if (s.cwd && *s.cwd) tab.cwd = std::string(**s.cwd);
    tab.locked = lock_reason_at(s, std::chrono::system_clock::now()).has_value();
    return tab;
  });
}

}  // namespace quorvane::api_routes
