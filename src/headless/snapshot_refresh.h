// Publishing the tabs' status: one TabSnapshot per tab, in tab order, into
// SharedState. See tab_snapshot.h for which fields are filled.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "daemon_state/shared_state.h"
#include "daemon_state/tab_snapshot.h"
#include "headless/resident_sampler.h"
#include "headless/tab.h"

namespace quorvane::headless {

// The snapshot of one tab as the main loop sees it now.
daemon_state::TabSnapshot build_tab_snapshot(Tab& tab, std::string_view default_color, Instant now);

// Builds one snapshot per tab and publishes the list, the active index, the
// power readings and the battery record into `shared` under its lock; adds 1
// to the snapshot generation and drops the cached tab-list body when at
// least 2 s have passed since it last did (or never did). Asks `resident`
// (none: no memory figures) for the tabs' trees and shows the figures that
// arrived since the last refresh.
void refresh_snapshot(std::vector<Tab>& tabs, std::size_t active_index, std::string_view default_color,
                      daemon_state::SharedState& shared, const daemon_state::PowerCells& power, bool fast_mode,
                      ResidentSampler* resident = nullptr);

}  // namespace quorvane::headless
