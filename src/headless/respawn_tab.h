// Respawning one tab in place: its program and machinery are replaced by a
// fresh spawn under new network settings while the tab keeps its id, name,
// position, settings and visible text. The network confinement, the
// allowlist and the SSH agent are fixed when a shell starts, so changing
// them goes through here.
#pragma once

#include <cstddef>
#include <vector>

#include "headless/net_allow.h"
#include "headless/request_step.h"
#include "headless/tab.h"

namespace quorvane::headless {

// Replaces tabs[index] (index < tabs.size()) with a new spawn carrying
// `net_disabled` and `allowlist`. The new record keeps the old one's own
// settings (limits, badge, meta, context, pinned size, colours). When the
// spawn fails it is tried once more with the old network settings, so the
// tab keeps a running shell; when that fails too the old record stays.
// Returns whether the tab now runs under the requested settings.
bool respawn_tab(std::vector<Tab>& tabs, std::size_t index, std::size_t active, bool net_disabled,
                 NetAllowSettings allowlist, RequestStepContext& ctx);

}  // namespace quorvane::headless
