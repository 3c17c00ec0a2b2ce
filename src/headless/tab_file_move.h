// A renamed tab's per-tab files as the renames hand them on: which tab they
// belong to, the name they are under and the tab's name now. Moves are
// told apart by their tab, never by a name: two tabs may pass names between
// them, or hold one name at once.
#pragma once

#include <string>
#include <vector>

#include "lib/state_file.h"

namespace quorvane::headless {

struct TabFileMove {
  std::string tab_id;
  lib::PerTabMove move;
  // Why the move waits, as last logged (each cause is said once).
  std::string said{};
  friend bool operator==(const TabFileMove&, const TabFileMove&) = default;
};

// The files' moves alone, in the same order.
inline std::vector<lib::PerTabMove> file_moves_of(const std::vector<TabFileMove>& moves) {
  std::vector<lib::PerTabMove> out;
  out.reserve(moves.size());
  for (const TabFileMove& m : moves) out.push_back(m.move);
  return out;
}

}  // namespace quorvane::headless
