#include "headless/state_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/durable_write.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "lib/unique_fd.h"
#include "ssh_agent/ssh_agent.h"

namespace quorvane::headless {
namespace {

constexpr std::string_view kLogTarget = "quorvane::headless";

void remove_matching(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours) {
  const lib::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  const int list_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    if (ours(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(listing);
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

void remove_earlier_state_temporaries(const std::filesystem::path& state_root,
                                      const std::filesystem::path& home_local_root) {
  const std::filesystem::path per_tab_dir = lib::per_tab_state_dir(state_root);
  const std::filesystem::path tabs_dir = lib::tabs_json_path(home_local_root).parent_path();
  const std::string tabs_temp = lib::with_suffix(lib::tabs_json_path(home_local_root), lib::kTmpSuffix).filename();
  const auto state_temp = [](std::string_view n) {
    return lib::is_per_tab_temp_name(n) || lib::is_unique_temp_name_of(n, ssh_agent::kRecordFileName);
  };
  if (per_tab_dir == tabs_dir) {
    remove_matching(per_tab_dir, [&](std::string_view n) { return state_temp(n) || n == tabs_temp; });
    return;
  }
  remove_matching(per_tab_dir, state_temp);
  remove_matching(tabs_dir, [&](std::string_view n) { return n == tabs_temp; });
}

}  // namespace quorvane::headless
