// The `fleet` command: who is working on what, from GET /fleet.
#pragma once

#include <string>
#include <string_view>

#include "model/fleet_graph.h"

namespace quorvane::cli::work {

inline constexpr std::string_view kFleetPath = "/fleet";
inline constexpr std::string_view kFleetJsonFlag = "--json";
inline constexpr std::string_view kNobodyWorking =
    "(nobody is working on anything \u2014 `quorvane tasks` for the board)\n";
inline constexpr std::string_view kUnexpectedShape = "fleet: unexpected response shape\n";

// One line per works_on edge, in graph order: "agent → task  [lease]\n",
// the board's names with their control characters escaped; empty when
// there is none.
std::string fleet_lines(const model::Graph& graph);

}  // namespace quorvane::cli::work
