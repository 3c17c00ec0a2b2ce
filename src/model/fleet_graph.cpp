/*
 * Gives the fleet graph's nodes, edges and whole graph their JSON record layouts and reads and
 * writes the GET /fleet body through the Graph layout, which nests the other two.
 */
#include "model/fleet_graph.h"

namespace quorvane::model {

const JsonRecordSpec<Node>& Node::json_spec() {
  // Built once on the first call as a function-local static and shared by every later read and
  // write of a Node.
  static const JsonRecordSpec<Node> spec(
      "Node",
      required_field("id", &Node::id),
      required_field("kind", &Node::kind),
      required_field("label", &Node::label),
      optional_field("status", &Node::status).left_off().omit_when_empty(),
      optional_field("uuid", &Node::uuid).left_off().omit_when_empty());
  return spec;
}

const JsonRecordSpec<Edge>& Edge::json_spec() {
  static const JsonRecordSpec<Edge> spec(
      "Edge",
      required_field("from", &Edge::from),
      required_field("to", &Edge::to),
      required_field("kind", &Edge::kind),
      optional_field("label", &Edge::label).left_off().omit_when_empty(),
      optional_field("leased", &Edge::leased).left_off().omit_when_empty(),
      optional_field("expires_in_ms", &Edge::expires_in_ms).left_off().omit_when_empty());
  return spec;
}

const JsonRecordSpec<Graph>& Graph::json_spec() {
  // Both fields are required, so a body missing nodes or edges is refused rather than read as
  // empty.
  static const JsonRecordSpec<Graph> spec(
      "Graph",
      required_field("nodes", &Graph::nodes),
      required_field("edges", &Graph::edges));
  return spec;
}

lib::Result<Graph> graph_from_json(std::string_view body) { return read_json<Graph>(body); }

std::string graph_to_json(const Graph& graph) { return write_json(graph, JsonStyle::kCompact); }

}  // namespace quorvane::model
