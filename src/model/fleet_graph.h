// The fleet graph (GET /fleet): hosts, agents and tasks as nodes, their
// relations as edges. The daemon writes it; the fleet listing reads it back.
// Kind and status words are the graph builder's; readers accept any text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "model/json_record.h"

namespace quorvane::model {

struct Node {
  std::string id;     // "host:<name>", "agent:<name>" or "task:<id>"
  std::string kind;   // "host", "agent" or "task"
  std::string label;  // what a viewer draws
  std::optional<std::string> status;  // task lifecycle, agent state, "self"/"peer"
  std::optional<std::string> uuid;    // an agent's tab id

  // Array form: three to five elements. Absent optionals are not written.
  static const JsonRecordSpec<Node>& json_spec();
  bool operator==(const Node&) const = default;
};

struct Edge {
  std::string from;  // node ids
  std::string to;
  std::string kind;  // "runs_on", "announced", "bid", "works_on", "home", "peer"
  std::optional<std::string> label;           // a bid's cost
  std::optional<bool> leased;                 // works_on: a live lease backs the award
  std::optional<std::uint64_t> expires_in_ms;  // works_on: until the lease lapses

  // Array form: three to six elements. Absent optionals are not written.
  static const JsonRecordSpec<Edge>& json_spec();
  bool operator==(const Edge&) const = default;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;

  // Both required; array form of exactly two elements.
  static const JsonRecordSpec<Graph>& json_spec();
  bool operator==(const Graph&) const = default;
};

// Reads the complete GET /fleet body.
lib::Result<Graph> graph_from_json(std::string_view body);
// The compact GET /fleet body; {"nodes":[],"edges":[]} for an empty graph.
std::string graph_to_json(const Graph& graph);

}  // namespace quorvane::model
