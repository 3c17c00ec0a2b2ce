/*
 * Builds the fleet graph answer from several sources. Under the shared-state lock it copies only a
 * name, id and agent-state word for each published tab. Outside the lock it reads the board's
 * folded tasks, the leases live at one moment, this host's origin and the federation directory,
 * and joins them into one graph written as JSON. A std::exception while building or writing the
 * graph is logged and answered with the empty graph, so the status stays 200.
 */
#include "api_routes/route_fleet.h"

#include <exception>
#include <string>
#include <vector>

#include "api_routes/snapshot_view.h"
#include "fleet/board.h"
#include "fleet/federation.h"
#include "fleet/graph.h"
#include "fleet/tasks.h"
#include "lib/log.h"
#include "lib/unix_time.h"
#include "model/fleet_graph.h"

namespace quorvane::api_routes {

namespace {
constexpr std::string_view kLogTarget = "quorvane::api::fleet";
}

void route_get_fleet(api::ResponseWriter& w, daemon_state::SharedState& state, fleet::LeaseStore& store,
                     bool loopback) {
  // Only the copy of the tab views happens under the shared-state lock.
  std::vector<fleet::FleetTab> tabs = state.data().with([](daemon_state::SharedStateData& d) {
    std::vector<fleet::FleetTab> out;
    out.reserve(d.snapshots.size());
    for (const daemon_state::TabSnapshot& s : d.snapshots) {
      fleet::FleetTab t;
      if (s.name) t.name = *s.name;
      t.id = std::string(snapshot_id(s));
      if (s.agent_status) {
        if (const auto word = agent_state_word(s.agent_status->state)) t.agent_state = std::string(*word);
      }
      out.push_back(std::move(t));
    }
    return out;
  });
  // One timestamp serves both the lease filter and the graph build, so a lease counted live here
  // is judged against the same moment inside the graph.
  const std::uint64_t now = lib::unix_millis_now();
  const std::vector<fleet::Task> tasks = fleet::fold_tasks(fleet::read_board());
  const std::vector<model::Claim> live = store.list_live(now);
  const std::string origin = fleet::board_origin();
  const fleet::Directory directory = fleet::load_federation();

  std::string body;
  try {
    body = model::graph_to_json(fleet::build_fleet_graph(origin, directory, tabs, tasks, live, now));
  } catch (const std::exception& e) {
    QV_WARN(kLogTarget, "API: fleet graph could not be written: {}", e.what());
    body = std::string(kEmptyGraphBody);
  }
  api::write_json_response(w, 200, body, loopback ? kAllowAnyOriginLine : std::string_view{});
}

}  // namespace quorvane::api_routes
