#include "lib/state_identity.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/paths.h"

namespace quorvane::lib {

std::string state_identity() {
  const std::filesystem::path folder = state_dir() / kProductDirName;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return fmt::format("d{:x}i{:x}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

}  // namespace quorvane::lib
