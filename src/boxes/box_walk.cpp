/*
 * Walks a box folder depth-first through directory descriptors only, bounded by kBoxMaxDepth
 * levels and kBoxMaxEntries taken files, handing each regular file to a callback. list_box_files
 * records each file as a BoxEntry, and walk_box_dir only counts them. Both seed the shared `taken`
 * counter from what the caller already holds, so the cap spans earlier walks into the same vector
 * or count. In an inbox the top-level upload temporaries are skipped.
 */
#include "boxes/box_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "boxes/box_names.h"
#include "lib/durable_write.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"

namespace quorvane::boxes {
namespace {

enum class Kind { File, Folder, Other };

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Folder;
  return Kind::Other;
}

// Walks the folder open at `fd` (consumed). `on_file` is called for each
// regular file with the folder's descriptor, the name on disk and the
// relative path, and returns whether the file was taken; `taken` counts
// them and bounds the walk.
template <class OnFile>
void walk(int fd, const std::string& prefix, int depth, std::size_t& taken, OnFile& on_file, const WalkTick& tick,
          UploadTemps temps) {
  // The walk owns `fd`, so every early return closes it.
  if (depth > kBoxMaxDepth) {
    ::close(fd);
    return;
  }
  // On success the DIR takes over the descriptor, and closedir at the end closes it.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  for (;;) {
    // Checked before each read, so the walk stops as soon as the 2000th file is taken, even
    // halfway through a folder.
    if (taken >= kBoxMaxEntries) break;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    // The tick fires for every entry read, including "." and ".." and the names skipped below.
    if (tick) tick();
    const std::string_view disk_name = e->d_name;
    if (disk_name == "." || disk_name == "..") continue;
    if (!lib::is_valid_utf8(disk_name)) continue;
    const std::optional<std::string> name = safe_basename(disk_name);
    if (!name) continue;
    Kind kind = Kind::Other;
    switch (e->d_type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Folder; break;
      case DT_UNKNOWN: {
        struct stat st;
        // Stat'ed without following, so a link whose type is unknown counts as Other and is
        // skipped; an entry that vanished is skipped.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(st.st_mode);
        break;
      }
      default: break;
    }
    // The path names the entry as stored, blanks included, so that it can
    // be fetched; only the display name is cleaned.
    const std::string rel = prefix.empty() ? std::string(disk_name) : prefix + "/" + std::string(disk_name);
    if (kind == Kind::Folder) {
      // A folder found at depth 8 is listed, but its subfolders, which would be at depth 9, are
      // never opened.
      if (depth + 1 > kBoxMaxDepth) continue;
      // O_NOFOLLOW makes a folder replaced by a link since readdir fail to open, and it is then
      // skipped.
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, rel, depth + 1, taken, on_file, tick, temps);
    } else if (kind == Kind::File) {
      if (temps == UploadTemps::kHidden && depth == 0 && lib::is_unique_temp_name(disk_name)) continue;
      // Only files the callback accepts count toward the cap.
      if (on_file(::dirfd(dir), e->d_name, *name, rel)) ++taken;
    }
  }
  ::closedir(dir);
}

}  // namespace

UploadTemps upload_temps_of(std::string_view box) {
  return box == kInbox ? UploadTemps::kHidden : UploadTemps::kShown;
}

void list_box_files(int dir_fd, const std::string& prefix, int depth, std::vector<BoxEntry>& entries,
                    const WalkTick& tick, UploadTemps temps) {
  if (depth > kBoxMaxDepth || entries.size() >= kBoxMaxEntries) return;
  // A fresh descriptor to the same folder: the walk consumes it, leaving the caller's open and its
  // read position untouched.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Starting from the vector's size makes the cap cover earlier entries: with 1990 already held,
  // at most 10 more are added.
  std::size_t taken = entries.size();
  auto on_file = [&entries](int parent, const char* disk_name, const std::string& name, const std::string& rel) {
    struct stat st;
    // Stat'ed again without following, since the entry may have changed since readdir; anything
    // not regular now is not taken.
    if (::fstatat(parent, disk_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    BoxEntry entry;
    // A time at or before the epoch is stored as 0.
    entry.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    entry.name = name;
    entry.path = rel;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
    return true;
  };
  walk(fd, prefix, depth, taken, on_file, tick, temps);
}

void list_box_files(const std::filesystem::path& dir, const std::string& prefix, int depth,
                    std::vector<BoxEntry>& entries) {
  lib::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  list_box_files(fd.get(), prefix, depth, entries);
}

void walk_box_dir(const std::filesystem::path& dir, int depth, std::uint64_t& count, const WalkTick& tick,
                  UploadTemps temps) {
  if (depth > kBoxMaxDepth || count >= kBoxMaxEntries) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t taken = static_cast<std::size_t>(count);
  // Accepts every file, so `taken` simply counts them.
  auto on_file = [](int, const char*, const std::string&, const std::string&) { return true; };
  walk(fd, std::string(), depth, taken, on_file, tick, temps);
  count = taken;
}

}  // namespace quorvane::boxes
