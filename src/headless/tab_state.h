// A live tab's saved settings in both directions: the TabState record a tab
// is started from and the record it is saved as. Both mappings live here, so
// a new saved setting is carried through save, restore and respawn by adding
// it to these two functions.
#pragma once

#include "headless/tab.h"
#include "model/saved_state.h"

namespace quorvane::headless {

// The default saved tab: a fresh UUID v4 id, an empty name, every other
// field at its default.
model::TabState new_tab_state();

// The saved record of a live tab (no output, uptime, energy or tokens: those
// live in the per-tab files).
model::TabState tab_state_of(const Tab& tab);

// Puts a saved record's settings on a tab record: identity, working
// directory, every setting, the saved output as the tab's carried text
// (shown on its first activation), uptime and energy. The token counters are not taken:
// the saved counters start with no value.
void apply_tab_state(Tab& tab, model::TabState state);

}  // namespace quorvane::headless
