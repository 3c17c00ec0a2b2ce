// At start, what an earlier run left half written in its tabs' inboxes: an
// upload that was being stored when that daemon was killed (or stopped
// without removing it) leaves its hidden temporary file behind.
#pragma once

#include "model/saved_state.h"

namespace quorvane::headless {

// Removes the upload temporaries from the inbox of every saved tab's
// working directory (boxes::remove_upload_leftovers); logs what it removed
// and each one it could not. Runs before the listeners start, so that no
// upload of this run is in progress.
void remove_earlier_upload_leftovers(const model::SavedState& saved);

}  // namespace quorvane::headless
