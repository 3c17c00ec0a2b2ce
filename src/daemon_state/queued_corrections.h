// Route corrections that a snapshot refresh must not undo. Routes write some
// settings into the published snapshot at once (lock, schedule, net,
// net-allow, share tokens, badge, context, colour) and queue the change; a
// refresh built from the live tabs before the main loop has applied the
// queue would publish the old value again, and a lock the route reported in
// force would not be. While such a request is still queued, the refresh
// keeps the published value of that setting.
#pragma once

#include <vector>

#include "daemon_state/requests.h"
#include "daemon_state/tab_snapshot.h"

namespace quorvane::daemon_state {

// For every queued request of a correcting kind, copies the setting from the
// tab's snapshot in `published` into its snapshot in `fresh` (found by id).
// Called with the shared state's lock held.
void keep_queued_corrections(const std::vector<TabSnapshot>& published, std::vector<TabSnapshot>& fresh,
                             const PendingRequests& pending);

}  // namespace quorvane::daemon_state
