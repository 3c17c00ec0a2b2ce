#include "daemon_state/queued_corrections.h"

#include <string_view>

namespace quorvane::daemon_state {
namespace {

std::string_view id_of(const TabSnapshot& s) { return s.id ? std::string_view(*s.id) : std::string_view(); }

// Runs copy(published, fresh) for the tab named `tab_id` when both lists
// hold it.
template <class F>
void carry(const std::vector<TabSnapshot>& published, std::vector<TabSnapshot>& fresh, std::string_view tab_id,
           F&& copy) {
  const TabSnapshot* from = nullptr;
  for (const TabSnapshot& s : published) {
    if (id_of(s) == tab_id) {
      from = &s;
      break;
    }
  }
  if (from == nullptr) return;
  for (TabSnapshot& s : fresh) {
    if (id_of(s) == tab_id) {
      copy(*from, s);
      return;
    }
  }
}

}  // namespace

void keep_queued_corrections(const std::vector<TabSnapshot>& published, std::vector<TabSnapshot>& fresh,
                             const PendingRequests& pending) {
  for (const auto& r : pending.lock_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) { b.locked = a.locked; });
  }
  for (const auto& r : pending.schedule_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) { b.schedule = a.schedule; });
  }
  for (const auto& r : pending.net_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) { b.net_disabled = a.net_disabled; });
  }
  for (const auto& r : pending.net_allow_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) {
      b.net_disabled = a.net_disabled;
      b.net_allow_presets = a.net_allow_presets;
      b.net_allow_domains = a.net_allow_domains;
      b.net_allow_cidrs = a.net_allow_cidrs;
    });
  }
  for (const auto& id : pending.rotate_token_requests) {
    carry(published, fresh, id, [](const TabSnapshot& a, TabSnapshot& b) {
      b.share_token_rw = a.share_token_rw;
      b.share_token_ro = a.share_token_ro;
    });
  }
  for (const auto& r : pending.bg_color_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) { b.color = a.color; });
  }
  for (const auto& r : pending.badge_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) { b.badge = a.badge; });
  }
  for (const auto& r : pending.context_requests) {
    carry(published, fresh, r.tab_id, [](const TabSnapshot& a, TabSnapshot& b) { b.context = a.context; });
  }
}

}  // namespace quorvane::daemon_state
