/*
 * Shows who works on what by fetching the fleet graph from the local API, printing it raw with
 * --json or reduced by fleet_lines to one line per works_on edge, with lease_text describing each
 * lease. Failing to reach the API or to parse the reply exits 1.
 */
#include "cli/work_fleet.h"

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "fleet/graph.h"
#include "lib/debug_quote.h"

namespace quorvane::cli::work {

namespace {

std::string lease_text(const model::Edge& e) {
  if (e.leased.value_or(false)) {
    // Milliseconds are truncated to whole seconds: 90500 shows as "lease 90s left"; an unset
    // leased reads as NO LEASE.
    if (e.expires_in_ms) return "lease " + std::to_string(*e.expires_in_ms / 1000) + "s left";
    return "leased";
  }
  return "NO LEASE";
}

}  // namespace

std::string fleet_lines(const model::Graph& graph) {
  std::string out;
  for (const model::Edge& e : graph.edges) {
    if (e.kind != fleet::kEdgeWorksOn) continue;
    std::string_view agent = e.from;
    if (agent.starts_with(fleet::kAgentIdPrefix)) agent.remove_prefix(fleet::kAgentIdPrefix.size());
    std::string_view task = e.to;
    // The first node whose id matches supplies the label; with none, the raw edge target is shown.
    for (const model::Node& n : graph.nodes) {
      if (n.id == e.to) {
        task = n.label;
        break;
      }
    }
    out += lib::escape_controls(agent);
    out += " \u2192 ";
    out += lib::escape_controls(task);
    out += "  [";
    out += lease_text(e);
    out += "]\n";
  }
  return out;
}

int fleet(Args args) {
  bool json = false;
  for (const auto& w : args) json = json || w == kFleetJsonFlag;
  auto local = discover_local_api();
  if (!local.ok()) {
    write_err_line("fleet", local.error().message);
    return 1;
  }
  auto reply = api_get(local.value(), kFleetPath).send();
  if (!reply.ok()) {
    write_err_line("fleet", reply.error().message);
    return 1;
  }
  if (json) {
    write_out(reply->body + "\n");
    return 0;
  }
  auto graph = model::graph_from_json(reply->body);
  if (!graph.ok()) {
    write_err(kUnexpectedShape);
    return 1;
  }
  const std::string lines = fleet_lines(graph.value());
  write_out(lines.empty() ? kNobodyWorking : std::string_view(lines));
  return 0;
}

}  // namespace quorvane::cli::work
