// At start, what an earlier run of this daemon left half saved: a kill in
// the middle of a save leaves the save's temporary file beside its target
// ("<kind>_tab-<key>.json.tmp" in the state folder, "tabs.json.tmp" beside
// the tab list, the SSH agent record's ".ssh-agents.<16 hex digits>.tmp",
// the record of a pass's tab file moves' "tab-file-moves.tmp") until that
// file's next save, and a kill while renamed tabs' files move leaves the
// record of the moves and the files set aside
// ("<kind>_tab-<key>.json[.bak[.N]].moving").
#pragma once

#include <filesystem>

#include "lib/state_file.h"

namespace quorvane::headless {

// First finishes or undoes the moves a record names (settle_tab_file_moves),
// then puts every set-aside file no record named (nor the settle left to
// stand in for another name) back under its own name when that name is free, and sets it apart (lib::set_apart's names, with a
// warning) when it is not, so that it blocks no later move of that name: a
// set-aside file may be the only copy of a tab's saved state, so it is never
// removed. Then removes the temporaries (regular files only, never through a
// link), and nothing else of either folder; logs what it removed and each
// one it could not. The folders are this daemon's own (it holds the instance
// lock): run it before this run reads or saves anything, and never in a
// read-only daemon. The settle's stand-ins, for this start's per-tab
// readers.
lib::PerTabStandIns remove_earlier_state_temporaries(const std::filesystem::path& state_root,
                                                     const std::filesystem::path& home_local_root);

}  // namespace quorvane::headless
