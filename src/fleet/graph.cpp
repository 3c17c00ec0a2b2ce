/*
 * Builds the fleet graph from in-memory inputs. Builder keeps the node list and a set of ids, so
 * only the first node of an id is added while edges are always appended. Because of that order
 * rule the host itself goes first, then directory peers and this host's tabs, so their statuses
 * win over the "peer" or "elsewhere" that tasks would give the same ids. Work edges take their
 * lease state from the live claims.
 */
#include "fleet/graph.h"

#include <map>

namespace quorvane::fleet {

namespace {

// Example: ("host:", "alpha") gives "host:alpha".
std::string id_of(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

struct Builder {
  model::Graph graph;
  std::set<std::string> seen;

  void add_node(model::Node node) {
    // A later node with the same id is dropped whole, its status included.
    if (!seen.insert(node.id).second) return;
    graph.nodes.push_back(std::move(node));
  }
  model::Edge& add_edge(std::string from, std::string to, std::string_view kind) {
    graph.edges.push_back(model::Edge{std::move(from), std::move(to), std::string(kind), {}, {}, {}});
    // The reference is valid only until the next edge is added, so callers set its fields right
    // away.
    return graph.edges.back();
  }
  void add_host(std::string_view name, std::string_view status) {
    add_node(model::Node{id_of(kHostIdPrefix, name), std::string(kNodeHost), std::string(name), std::string(status), {}});
  }
};

}  // namespace

void add_elsewhere_agent(std::vector<model::Node>& nodes, std::set<std::string>& seen, std::string_view name) {
  std::string id = id_of(kAgentIdPrefix, name);
  if (!seen.insert(id).second) return;
  nodes.push_back(model::Node{std::move(id), std::string(kNodeAgent), std::string(name), std::string(kStatusElsewhere), {}});
}

model::Graph build_fleet_graph(std::string_view origin, const Directory& directory, const std::vector<FleetTab>& tabs,
                               const std::vector<Task>& tasks, const std::vector<model::Claim>& live_claims,
                               std::uint64_t now_ms) {
  Builder b;
  const std::string self = id_of(kHostIdPrefix, origin);
  // Added first, so a peer or task origin equal to this host stays "self".
  b.add_host(origin, kStatusSelf);

  for (const auto& [peer, endpoint] : directory.members) {
    (void)endpoint;
    b.add_host(peer, kStatusPeer);
    b.add_edge(self, id_of(kHostIdPrefix, peer), kEdgePeer);
  }

  for (const FleetTab& tab : tabs) {
    std::string agent = id_of(kAgentIdPrefix, tab.name);
    // Tab agents come before tasks so they keep their agent_state instead of "elsewhere".
    b.add_node(model::Node{agent, std::string(kNodeAgent), tab.name, tab.agent_state, tab.id});
    b.add_edge(std::move(agent), self, kEdgeRunsOn);
  }

  // Views into live_claims; emplace keeps the first claim of each key.
  std::map<std::string_view, const model::Claim*> leases;
  for (const model::Claim& c : live_claims) leases.emplace(c.key, &c);

  for (const Task& task : tasks) {
    const std::string t = id_of(kTaskIdPrefix, task.id);
    // A task without a title shows its id.
    b.add_node(model::Node{t, std::string(kNodeTask), task.title.empty() ? task.id : task.title,
                           std::string(task_state(task)), {}});
    if (task.origin) {
      b.add_host(*task.origin, kStatusPeer);
      b.add_edge(t, id_of(kHostIdPrefix, *task.origin), kEdgeHome);
    }
    if (task.announcer) {
      add_elsewhere_agent(b.graph.nodes, b.seen, *task.announcer);
      b.add_edge(id_of(kAgentIdPrefix, *task.announcer), t, kEdgeAnnounced);
    }
    for (const TaskBid& bid : task.bids) {
      add_elsewhere_agent(b.graph.nodes, b.seen, bid.agent);
      b.add_edge(id_of(kAgentIdPrefix, bid.agent), t, kEdgeBid).label = std::to_string(bid.cost);
    }
    if (task.awarded_to) {
      add_elsewhere_agent(b.graph.nodes, b.seen, *task.awarded_to);
      model::Edge& e = b.add_edge(id_of(kAgentIdPrefix, *task.awarded_to), t, kEdgeWorksOn);
      // Looked up by the task node id "task:<id>", so only a claim with that key matches.
      const auto lease = leases.find(t);
      // Leased only when the live claim's holder is the awardee; a claim by anyone else still sets
      // the expiry.
      e.leased = lease != leases.end() && lease->second->holder == *task.awarded_to;
      if (lease != leases.end()) {
        const std::uint64_t expires = lease->second->expires_ms;
        // Clamped at zero: expires 9000 at now 7000 gives 2000, expires 5000 gives 0.
        e.expires_in_ms = expires > now_ms ? expires - now_ms : 0;
      }
    }
  }
  return std::move(b.graph);
}

}  // namespace quorvane::fleet
