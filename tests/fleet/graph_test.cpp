/*
 * Checks how build_fleet_graph turns this host's name, a peer directory, terminal tabs, folded
 * tasks and lease claims at a given time into graph nodes and edges, and how graph_to_json renders
 * the result. The helpers build model values by position so that expected vectors stay short. Each
 * expected vector pins an exact order: this host first, then peer hosts, then tab agents, then
 * each task, followed by any agent it first names that runs no tab.
 */
#include <gtest/gtest.h>

#include "fleet/graph.h"

namespace quorvane::fleet {
namespace {

using model::Claim;
using model::Edge;
using model::Graph;
using model::Node;

// Builds a Node by position; status and uuid default to absent, so expected nodes without them
// compare equal to built ones.
Node node(std::string id, std::string kind, std::string label, std::optional<std::string> status = {},
          std::optional<std::string> uuid = {}) {
  return Node{std::move(id), std::move(kind), std::move(label), std::move(status), std::move(uuid)};
}
// The fields after kind are label, leased and expires: bid edges carry the cost as label text, and
// works_on edges carry the lease fields.
Edge edge(std::string from, std::string to, std::string kind, std::optional<std::string> label = {},
          std::optional<bool> leased = {}, std::optional<std::uint64_t> expires = {}) {
  return Edge{std::move(from), std::move(to), std::move(kind), std::move(label), leased, expires};
}
Task task(std::string id, std::string title) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  return t;
}
// Every claim made here has granted time 0 and fence 1; only the key, holder and expiry vary
// between cases.
Claim claim(std::string key, std::string holder, std::uint64_t expires) {
  return Claim{std::move(key), std::move(holder), 0, expires, 1};
}

const Node kSelf = node("host:me-1", "host", "me-1", "self");

TEST(FleetGraph, EmptyInputsGiveThisHostAlone) {
  // With no directory, tabs, tasks or claims the graph holds only this host, and the JSON writes
  // nodes before edges and leaves out the absent uuid.
  const Graph g = build_fleet_graph("me-1", {}, {}, {}, {}, 0);
  EXPECT_EQ(g.nodes, std::vector<Node>{kSelf});
  EXPECT_TRUE(g.edges.empty());
  EXPECT_EQ(model::graph_to_json(g), R"({"nodes":[{"id":"host:me-1","kind":"host","label":"me-1","status":"self"}],"edges":[]})");
}

TEST(FleetGraph, HostsTabsAndFirstNodeWins) {
  Directory dir;
  // Member names are given out of order; the expected peer nodes come back sorted as aa-2 then
  // zz-9, and this host gets no second node.
  dir.members = {{"zz-9", "e1"}, {"me-1", "e2"}, {"aa-2", "e1"}};
  // Two tabs are named alice: only the first (uuid u1, waiting) makes a node, yet each tab still
  // gets its own runs_on edge.
  const std::vector<FleetTab> tabs = {{"alice", "u1", "waiting"}, {"shell", "u2", std::nullopt}, {"alice", "u3", "error"}};
  // An empty title makes the task node use its id t1 as the label.
  Task t = task("t1", "");
  t.origin = "zz-9";
  t.announcer = "alice";
  // bob runs no tab, so his first mention, as a bidder, adds an elsewhere node right after
  // task:t1; his later announce of t2 adds nothing.
  t.bids = {{"bob", -2}, {"alice", 5}};
  Task home_here = task("t2", "Local");
  home_here.origin = "me-1";
  home_here.announcer = "bob";
  const Graph g = build_fleet_graph("me-1", dir, tabs, {t, home_here}, {}, 0);
  const std::vector<Node> nodes = {
      kSelf,
      node("host:aa-2", "host", "aa-2", "peer"),
      node("host:zz-9", "host", "zz-9", "peer"),
      node("agent:alice", "agent", "alice", "waiting", "u1"),
      node("agent:shell", "agent", "shell", std::nullopt, "u2"),
      node("task:t1", "task", "t1", "bidding"),
      node("agent:bob", "agent", "bob", "elsewhere"),
      node("task:t2", "task", "Local", "open"),
  };
  // Peer edges run from this host to each member sorted by name, including one to itself; bid
  // edges keep the order of t.bids.
  const std::vector<Edge> edges = {
      edge("host:me-1", "host:aa-2", "peer"),     edge("host:me-1", "host:me-1", "peer"),
      edge("host:me-1", "host:zz-9", "peer"),     edge("agent:alice", "host:me-1", "runs_on"),
      edge("agent:shell", "host:me-1", "runs_on"), edge("agent:alice", "host:me-1", "runs_on"),
      edge("task:t1", "host:zz-9", "home"),       edge("agent:alice", "task:t1", "announced"),
      edge("agent:bob", "task:t1", "bid", "-2"),  edge("agent:alice", "task:t1", "bid", "5"),
      edge("task:t2", "host:me-1", "home"),       edge("agent:bob", "task:t2", "announced"),
  };
  EXPECT_EQ(g.nodes, nodes);
  EXPECT_EQ(g.edges, edges);
}

TEST(FleetGraph, WorksOnLeaseCases) {
  const std::uint64_t now = 1'000'000;
  // For example, a claim by alice expiring at now + 59'500 gives leased true with expires 59'500,
  // the milliseconds left; a claim held by bob gives leased false but still 10; an expiry equal to
  // now still counts as held, with 0 left; a claim on another key, or a done task, gives neither
  // field.
  const struct {
    const char* name;
    std::vector<Claim> claims;
    bool done;
    Edge expected;
  } cases[] = {
      {"held by the awardee", {claim("task:t1", "alice", now + 59'500)}, false,
       edge("agent:alice", "task:t1", "works_on", {}, true, 59'500)},
      {"held by another", {claim("task:t1", "bob", now + 10)}, false,
       edge("agent:alice", "task:t1", "works_on", {}, false, 10)},
      {"lapsing now", {claim("task:t1", "alice", now)}, false, edge("agent:alice", "task:t1", "works_on", {}, true, 0)},
      {"no lease", {claim("task:t2", "alice", now + 5)}, false, edge("agent:alice", "task:t1", "works_on", {}, false)},
      {"done, released", {}, true, edge("agent:alice", "task:t1", "works_on", {}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = task("t1", "Fix the build");
    t.awarded_to = "alice";
    if (c.done) t.outcome = TaskOutcome{true, ""};
    // No directory, tabs or origin are given, so the only edge is works_on and the nodes are this
    // host, the task and alice.
    const Graph g = build_fleet_graph("me-1", {}, {}, {t}, c.claims, now);
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edges[0], c.expected);
    EXPECT_EQ(g.nodes.back(), node("agent:alice", "agent", "alice", "elsewhere"));
    // nodes[1] is the task: a done outcome outranks the award in its status.
    EXPECT_EQ(g.nodes[1].status, c.done ? "done" : "awarded");
  }
}

TEST(FleetGraph, ElsewhereAgentOnlyOnce) {
  std::vector<Node> nodes;
  // seen already holds agent:alice, so alice is skipped; the second bob call finds the id recorded
  // by the first and adds nothing.
  std::set<std::string> seen = {"agent:alice"};
  add_elsewhere_agent(nodes, seen, "alice");
  add_elsewhere_agent(nodes, seen, "bob");
  add_elsewhere_agent(nodes, seen, "bob");
  EXPECT_EQ(nodes, std::vector<Node>{node("agent:bob", "agent", "bob", "elsewhere")});
}

}  // namespace
}  // namespace quorvane::fleet
