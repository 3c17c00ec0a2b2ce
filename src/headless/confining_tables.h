// The confining firewall tables of many tabs about to start, loaded in one
// go before any of their programs starts: the table's match on the tab's
// control-group leaf resolves the leaf when the table loads, so the leaves
// are made first. Each tab then spawns with the outcome handed in
// (TabSpawnInputs::preloaded_table).
#pragma once

#include <optional>
#include <span>

#include "headless/isolation.h"
#include "headless/net_allow.h"
#include "headless/tab_spawn.h"

namespace quorvane::headless {

NetAllowSettings allow_settings_of(const TabSpawnInputs& in);

// The first confining table the spawn would load for the tab (with `caps`:
// whether this process has ambient capabilities), its leaf made; none when
// the tab gets none (no leaf, a cut tab without capabilities, a tab not
// held to an allowlist).
std::optional<ConfiningTable> confining_table_for(const TabSpawnInputs& in, IsolationServices& iso, bool caps);

// Loads the confining tables of `tabs` in one go and sets each one's
// preloaded_table; a tab that gets none is left as it is.
void preload_confining_tables(std::span<TabSpawnInputs* const> tabs, IsolationServices& iso);

}  // namespace quorvane::headless
