// At start, what an earlier run left half written in its tabs' inboxes: an
// upload that was being stored when that daemon was killed (or stopped
// without removing it) leaves its hidden temporary file behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boxes/inbox.h"
#include "model/saved_state.h"

namespace quorvane::headless {

// Every saved tab's working directory, once each, in saved order.
std::vector<std::string> upload_leftover_folders(const model::SavedState& saved);

// Sweeps one folder's inbox (boxes::remove_upload_leftovers, run by the
// folder worker: box_worker::BoxWork::sweep; a test's stand-in): what it
// removed and could not, or none when the folder did not answer within
// its bound.
using SweepInbox = std::function<std::optional<boxes::UploadLeftovers>(const std::string& cwd)>;

// Removes the upload temporaries no live writer holds from the inbox of each
// folder, on a detached thread of its own, and logs what it removed and
// each one it could not. Returns at once. A folder that does not answer is
// left for a later start; the thread only ever waits on the sweep's
// answer, within its bound, never on a folder. Uploads that begin
// meanwhile hold their temporaries and are left alone.
void start_upload_leftover_sweep(std::vector<std::string> folders, SweepInbox sweep);

}  // namespace quorvane::headless
