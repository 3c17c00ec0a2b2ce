/*
 * Derives the daemon identity from the state folder's device and inode numbers, written in hex.
 */
#include "tab_reaper/identity.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/paths.h"

namespace quorvane::tab_reaper {

std::string daemon_identity() {
  const std::filesystem::path folder = lib::state_dir() / lib::kProductDirName;
  struct stat st{};
  // A failed stat or a non-directory gives an empty identity.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return fmt::format("d{:x}i{:x}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

}  // namespace quorvane::tab_reaper
