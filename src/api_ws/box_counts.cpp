/*
 * Counts a tab's box files in the calling process and throttles recounts per session by a
 * timestamp kept in BoxCounts.
 */
#include "api_ws/box_counts.h"

#include "boxes/box_names.h"
#include "boxes/box_walk.h"

namespace quorvane::api_ws {

std::uint64_t count_box_dir(const std::filesystem::path& cwd, std::string_view box) {
  std::uint64_t count = 0;
  // Counts accumulate into count from depth 0; the box name picks the upload temps to leave out.
  boxes::walk_box_dir(cwd / box, 0, count, {}, boxes::upload_temps_of(box));
  return count;
}

bool count_box_files(BoxCounts& counts, const std::optional<std::string>& cwd, bool read_only,
                     std::chrono::steady_clock::time_point now) {
  // A now before counted_at counts as elapsed, so a clock step back forces a recount.
  if (counts.counted_at && now >= *counts.counted_at && now - *counts.counted_at < kBoxRecountInterval) {
    return false;
  }
  counts.counted_at = now;
  std::uint64_t out = 0, in = 0;
  if (cwd) {
    const std::filesystem::path root(*cwd);
    out = count_box_dir(root, boxes::kOutbox);
    if (!read_only) in = count_box_dir(root, boxes::kInbox);
  }
  // Only a difference is reported; a read-only viewer's inbox is stored as 0.
  const bool changed = out != counts.outbox || in != counts.inbox;
  counts.outbox = out;
  counts.inbox = in;
  return changed;
}

bool count_box_files(BoxCounts& counts, const std::optional<std::string>& cwd, bool read_only) {
  return count_box_files(counts, cwd, read_only, std::chrono::steady_clock::now());
}

}  // namespace quorvane::api_ws
