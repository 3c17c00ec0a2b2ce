// At start, what an earlier run left half written in its tabs' inboxes: an
// upload that was being stored when that daemon was killed (or stopped
// without removing it) leaves its hidden temporary file behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "boxes/inbox.h"
#include "lib/folder_look.h"
#include "model/saved_state.h"

namespace quorvane::headless {

// Every saved tab's working directory, once each, in saved order.
std::vector<std::string> upload_leftover_folders(const model::SavedState& saved);

// Sweeps one folder's inbox (boxes::remove_upload_leftovers; a test's
// stand-in).
using SweepInbox = std::function<boxes::UploadLeftovers(const std::string& cwd)>;

// Removes the upload temporaries no live writer holds from the inbox of each
// folder, on a detached thread of its own, and logs what it removed and
// each one it could not. Returns at once. With `looks`, a folder is swept
// only once its look (lib/folder_look.h) has entered it within
// kFolderAnswerBound: a thread of the daemon that entered a folder on a
// mount that never answers could never be taken back, and the process could
// then never end; one that did not answer is left for a later start.
// Uploads that begin meanwhile hold their temporaries and are left alone.
void start_upload_leftover_sweep(std::vector<std::string> folders, SweepInbox sweep = boxes::remove_upload_leftovers,
                                 lib::FolderLooks* looks = nullptr);

}  // namespace quorvane::headless
