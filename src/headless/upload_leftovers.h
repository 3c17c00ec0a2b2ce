// At start, what an earlier run left half written in its tabs' inboxes: an
// upload that was being stored when that daemon was killed (or stopped
// without removing it) leaves its hidden temporary file behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "boxes/inbox.h"
#include "model/saved_state.h"

namespace quorvane::headless {

// Every saved tab's working directory, once each, in saved order.
std::vector<std::string> upload_leftover_folders(const model::SavedState& saved);

// Sweeps one folder's inbox (boxes::remove_upload_leftovers; a test's
// stand-in).
using SweepInbox = std::function<boxes::UploadLeftovers(const std::string& cwd)>;

// Removes the upload temporaries no live writer holds from the inbox of each
// folder, on a detached thread of its own, and logs what it removed and
// each one it could not. Returns at once: a folder on a mount that never
// answers holds only that thread, never an answer nor the stop (nothing
// waits for the thread). Uploads that begin meanwhile hold their
// temporaries and are left alone.
void start_upload_leftover_sweep(std::vector<std::string> folders, SweepInbox sweep = boxes::remove_upload_leftovers);

}  // namespace quorvane::headless
