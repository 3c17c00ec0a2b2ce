#include "headless/state_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/durable_write.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "lib/tab_file_moves.h"
#include "lib/unique_fd.h"
#include "ssh_agent/ssh_agent.h"

namespace quorvane::headless {
namespace {

constexpr std::string_view kLogTarget = "quorvane::headless";

// The names in `dir_fd`'s folder that `ours` takes.
std::vector<std::string> names_matching(int dir_fd, const std::function<bool(std::string_view)>& ours) {
  std::vector<std::string> found;
  const int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return found;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return found;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (ours(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return found;
}

constexpr char kSetApartFormat[] = "state: {} in {} could not go back under its name {} (taken): set apart as {}";
constexpr char kNotSetApartFormat[] = "state: {} in {} could not go back under its name {} (taken), nor be set "
                                      "apart: {}";

// Gives `name` in the folder the first kept name that is free
// (lib::kept_name); that name, or none (errno says why).
std::optional<std::string> set_apart_at(int dir_fd, const std::string& name) {
  for (unsigned attempt = 0; attempt < lib::kKeptNameTries; ++attempt) {
    std::string kept = lib::kept_name(name, attempt);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Each set-aside file (a regular file, never through a link) back under its
// own name when nothing has that name; else it is set apart under a kept
// name, and says so. One that stands in for another name stays.
void put_back_set_aside(const std::filesystem::path& dir, const lib::PerTabStandIns& stand_ins) {
  const lib::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  bool moved = false;
  for (const std::string& name : names_matching(dir_fd.get(), lib::is_set_aside_per_tab_name)) {
    if (std::any_of(stand_ins.begin(), stand_ins.end(), [&](const auto& s) { return s.second == dir / name; })) {
      continue;
    }
    struct stat st{};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string own = name.substr(0, name.size() - lib::kMovingSuffix.size());
    if (::renameat2(dir_fd.get(), name.c_str(), dir_fd.get(), own.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
      QV_INFO(kLogTarget, "state: put {} back under its name {} in {}", name, own, dir.string());
    } else if (errno == EEXIST) {
      // Its name is another file's now: it goes where it blocks nothing
      // (no later move of that name sets a file aside over it), said once.
      if (const auto kept = set_apart_at(dir_fd.get(), name)) {
        moved = true;
        QV_WARN(kLogTarget, kSetApartFormat, name, dir.string(), own, *kept);
      } else {
        QV_WARN(kLogTarget, kNotSetApartFormat, name, dir.string(), own, std::strerror(errno));
      }
    } else {
      QV_WARN(kLogTarget, "state: could not put {} back under its name in {}: {}", name, dir.string(),
              std::strerror(errno));
    }
  }
  if (moved) (void)::fsync(dir_fd.get());
}

void remove_matching(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours) {
  const lib::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  const std::vector<std::string> found = names_matching(dir_fd.get(), ours);
  std::size_t removed = 0;
  for (const std::string& name : found) {
    struct stat st{};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      QV_WARN(kLogTarget, "state: could not remove the unfinished save {} in {}: {}", name, dir.string(),
              std::strerror(errno));
    }
  }
  if (removed > 0) QV_INFO(kLogTarget, "state: removed {} unfinished save(s) an earlier run left in {}", removed,
                           dir.string());
}

}  // namespace

lib::PerTabStandIns remove_earlier_state_temporaries(const std::filesystem::path& state_root,
                                                     const std::filesystem::path& home_local_root) {
  const std::filesystem::path per_tab_dir = lib::per_tab_state_dir(state_root);
  const std::filesystem::path tabs_dir = lib::tabs_json_path(home_local_root).parent_path();
  const std::string tabs_temp = lib::with_suffix(lib::tabs_json_path(home_local_root), lib::kTmpSuffix).filename();
  // Nothing is removed before the files a move set aside are back where
  // the list finds them.
  lib::PerTabStandIns stand_ins = lib::settle_tab_file_moves(state_root, home_local_root);
  put_back_set_aside(per_tab_dir, stand_ins);
  const std::string moves_temp = lib::with_suffix(lib::kTabFileMovesName, lib::kTmpSuffix).string();
  const auto state_temp = [&](std::string_view n) {
    return lib::is_per_tab_temp_name(n) || lib::is_unique_temp_name_of(n, ssh_agent::kRecordFileName) ||
           n == moves_temp;
  };
  if (per_tab_dir == tabs_dir) {
    remove_matching(per_tab_dir, [&](std::string_view n) { return state_temp(n) || n == tabs_temp; });
    return stand_ins;
  }
  remove_matching(per_tab_dir, state_temp);
  remove_matching(tabs_dir, [&](std::string_view n) { return n == tabs_temp; });
  return stand_ins;
}

}  // namespace quorvane::headless
