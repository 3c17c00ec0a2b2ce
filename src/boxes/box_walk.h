// The bounded walk of a box folder, shared by the listing and the stream's
// file counts. It goes through directory descriptors only: every folder is
// opened beneath its parent with O_NOFOLLOW, types come from the directory
// entry or from the entry's own status, so a link is never followed and
// nothing outside the box is reached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::boxes {

// Folders deeper than this below the box (depth 0) are not read.
inline constexpr int kBoxMaxDepth = 8;
// A walk stops once it has this many files.
inline constexpr std::size_t kBoxMaxEntries = 2000;

// One regular file of a listing.
struct BoxEntry {
  std::int64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown or earlier
  std::string name;        // the cleaned name (safe_basename)
  std::string path;        // relative to the box root, elements as stored joined with "/"
  std::uint64_t size = 0;
};

// Whether a walk shows the files an upload writes before it renames them
// into place (regular files at the box's top level named as
// lib::unique_temp_name names them). An inbox hides them, so that its
// listing and count show only what they will once the uploads under way are
// done; what a killed upload left goes at the next start.
enum class UploadTemps { kShown, kHidden };

// How the box named `box` is walked: an inbox hides its uploads' files.
UploadTemps upload_temps_of(std::string_view box);

// Called once for each directory entry a walk reads (a walk's sign of
// life); may be empty.
using WalkTick = std::function<void()>;

// Appends the regular files under the folder open at `dir_fd` (not consumed)
// at `depth`, with `prefix` as the relative path of that folder. Names that
// are not UTF-8 or that clean to nothing, links, devices, sockets and pipes
// are skipped; unreadable folders and entries are skipped silently.
void list_box_files(int dir_fd, const std::string& prefix, int depth, std::vector<BoxEntry>& entries,
                    const WalkTick& tick = {}, UploadTemps temps = UploadTemps::kShown);

// The same walk from a path (a folder that cannot be opened lists nothing;
// a link at `dir` itself is followed, as its caller resolved it).
void list_box_files(const std::filesystem::path& dir, const std::string& prefix, int depth,
                    std::vector<BoxEntry>& entries);

// Adds the regular files under `dir` at `depth` to `count`, by the same
// rules and bounds (the count never passes kBoxMaxEntries).
void walk_box_dir(const std::filesystem::path& dir, int depth, std::uint64_t& count, const WalkTick& tick = {},
                  UploadTemps temps = UploadTemps::kShown);

}  // namespace quorvane::boxes
