#include "api_ws/box_counts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::api_ws {
namespace {

constexpr std::string_view kOutbox = "outbox";
constexpr std::string_view kInbox = "inbox";

// The name as the listing would show it: trimmed, neither empty nor a dot
// name. A directory entry's name holds no "/".
bool listable_name(std::string_view name) {
  if (!lib::is_valid_utf8(name)) return false;
  const std::string_view t = lib::trim_ws(name);
  return !t.empty() && t != "." && t != "..";
}

// Walks the directory open at `fd` (consumed).
void walk(int fd, int depth, std::uint64_t& entries) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (entries < kBoxMaxEntries) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!listable_name(name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (depth + 1 > kBoxMaxDepth) continue;
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, depth + 1, entries);
    } else if (type == DT_REG) {
      ++entries;
    }
  }
  ::closedir(dir);
}

}  // namespace

std::uint64_t count_box_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t entries = 0;
  walk(fd, 0, entries);
  return entries;
}

bool count_box_files(BoxCounts& counts, const std::optional<std::string>& cwd, bool read_only,
                     std::chrono::steady_clock::time_point now) {
  if (counts.counted_at && now >= *counts.counted_at && now - *counts.counted_at < kBoxRecountInterval) {
    return false;
  }
  counts.counted_at = now;
  std::uint64_t out = 0, in = 0;
  if (cwd) {
    const std::filesystem::path root(*cwd);
    out = count_box_dir(root / kOutbox);
    if (!read_only) in = count_box_dir(root / kInbox);
  }
  const bool changed = out != counts.outbox || in != counts.inbox;
  counts.outbox = out;
  counts.inbox = in;
  return changed;
}

bool count_box_files(BoxCounts& counts, const std::optional<std::string>& cwd, bool read_only) {
  return count_box_files(counts, cwd, read_only, std::chrono::steady_clock::now());
}

}  // namespace quorvane::api_ws
