// The fleet graph behind GET /fleet: hosts, agents and tasks as nodes and
// their relations as edges, joined from this host's origin, the federation
// directory, the tab list, the folded tasks and the live leases. The builder
// is pure: it reads no file and no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/federation.h"
#include "fleet/tasks.h"
#include "model/fleet_graph.h"
#include "model/lease.h"

namespace quorvane::fleet {

inline constexpr std::string_view kNodeHost = "host";
inline constexpr std::string_view kNodeAgent = "agent";
inline constexpr std::string_view kNodeTask = "task";
inline constexpr std::string_view kStatusSelf = "self";
inline constexpr std::string_view kStatusPeer = "peer";
inline constexpr std::string_view kStatusElsewhere = "elsewhere";
inline constexpr std::string_view kEdgePeer = "peer";
inline constexpr std::string_view kEdgeRunsOn = "runs_on";
inline constexpr std::string_view kEdgeHome = "home";
inline constexpr std::string_view kEdgeAnnounced = "announced";
inline constexpr std::string_view kEdgeBid = "bid";
inline constexpr std::string_view kEdgeWorksOn = "works_on";
inline constexpr std::string_view kHostIdPrefix = "host:";
inline constexpr std::string_view kAgentIdPrefix = "agent:";
inline constexpr std::string_view kTaskIdPrefix = "task:";

// One tab of this host as the route hands it over.
struct FleetTab {
  std::string name;
  std::string id;
  std::optional<std::string> agent_state;  // "thinking", "waiting" or "error"
};

// Adds "agent:<name>" with status "elsewhere" unless a node of that id is
// already in the graph.
void add_elsewhere_agent(std::vector<model::Node>& nodes, std::set<std::string>& seen, std::string_view name);

// This host first, then the directory's peers, the tabs, and task by task
// its node, home, announcer, bidders and awardee. The first node of an id
// wins; edges are all kept. `live_claims` are the leases live at now_ms.
model::Graph build_fleet_graph(std::string_view origin, const Directory& directory, const std::vector<FleetTab>& tabs,
                               const std::vector<Task>& tasks, const std::vector<model::Claim>& live_claims,
                               std::uint64_t now_ms);

}  // namespace quorvane::fleet
