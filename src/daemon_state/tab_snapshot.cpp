/*
 * Scans published snapshots for a tab id from a caller-held position that moves past every entry
 * examined, so repeated calls resume.
 */
#include "daemon_state/tab_snapshot.h"

namespace quorvane::daemon_state {

const TabSnapshot* find_snapshot_by_id(const std::vector<TabSnapshot>& list, std::size_t& pos,
                                       std::string_view tab_id) {
  while (pos < list.size()) {
    const TabSnapshot& s = list[pos++];
    if (s.id && s.id->size() == tab_id.size() && *s.id == tab_id) return &s;
  }
  return nullptr;
}

}  // namespace quorvane::daemon_state
