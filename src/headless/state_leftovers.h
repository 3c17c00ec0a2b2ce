// At start, what an earlier run of this daemon left half saved: a kill in
// the middle of a save leaves the save's temporary file beside its target
// ("<kind>_tab-<key>.json.tmp" in the state folder, "tabs.json.tmp" beside
// the tab list, the SSH agent record's ".ssh-agents.<16 hex digits>.tmp")
// until that file's next save, and a kill while two tabs swap names leaves
// the files set aside ("<kind>_tab-<key>.json[.bak[.N]].moving") for good.
#pragma once

#include <filesystem>

namespace quorvane::headless {

// Removes those temporaries (regular files only, never through a link), and
// nothing else of either folder; logs what it removed and each one it could
// not. The folders are this daemon's own (it holds the instance lock): run
// it before this run saves anything, and never in a read-only daemon.
void remove_earlier_state_temporaries(const std::filesystem::path& state_root,
                                      const std::filesystem::path& home_local_root);

}  // namespace quorvane::headless
