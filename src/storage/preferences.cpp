#include "storage/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"
#include "storage/folder_styles.h"

namespace quorvane::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTempSuffix = ".tmp.XXXXXX";
constexpr long kNanosPerSecond = 1'000'000'000;

lib::Error write_error(const fs::path& file, int err) {
  return lib::Error(fmt::format(fmt::runtime(kPreferencesWriteMessage), file.string(), std::strerror(err)));
}

// Writes all of `bytes`; returns 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
  const int r = lib::write_all_errno(fd, bytes);
  return r < 0 ? EIO : r;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The path a write of `file` replaces: the final target when `file` is a
// symbolic link, else `file` itself.
fs::path write_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
  fs::path target = fs::weakly_canonical(file, ec);
  return ec ? file : target;
}

std::optional<FileMtime> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= kNanosPerSecond) return std::nullopt;
  return FileMtime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Something (a file, a link, even a dangling one) is at `path`.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path user_preferences_path(const fs::path& config_root) {
  return config_root / lib::kProductDirName / kPreferencesFileName;
}

fs::path preferences_path(const fs::path& config_root, const fs::path& system_file) {
  fs::path user = user_preferences_path(config_root);
  if (metadata_readable(user)) return user;
  if (metadata_readable(system_file)) return system_file;
  return user;
}

fs::path preferences_path() { return preferences_path(lib::config_dir()); }

std::optional<model::Preferences> read_preferences_file(const fs::path& path) {
  std::optional<std::string> text = lib::read_whole_file(path);
  if (!text) return std::nullopt;
  auto prefs = model::preferences_from_json(*text);
  if (!prefs.ok()) return std::nullopt;
  return std::move(prefs).value();
}

model::Preferences load_preferences(const fs::path& config_root, const fs::path& system_file) {
  if (auto user = read_preferences_file(user_preferences_path(config_root))) return std::move(*user);
  if (auto system = read_preferences_file(system_file)) return std::move(*system);
  return model::Preferences{};
}

lib::Status save_preferences(const fs::path& config_root, const model::Preferences& prefs) {
  const fs::path file = user_preferences_path(config_root);
  if (something_at(file) && !read_preferences_file(file)) {
    return lib::Error(fmt::format(fmt::runtime(kPreferencesRefusedMessage), file.string()));
  }
  // A failure here shows as the write's own error below.
  (void)lib::create_dirs(file.parent_path());
  return write_preferences_file(file, model::preferences_to_json(prefs));
}

lib::Status write_preferences_file(const fs::path& file, std::string_view text) {
  const fs::path target = write_target(file);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = target.string();
  temp.append(kTempSuffix);
  // mkostemp creates the file with mode 0600 and a name no other writer uses.
  lib::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return write_error(file, errno);
  int err = write_all(fd.get(), text);
  if (err == 0) err = fsync_retrying(fd.get());
  if (err == 0 && ::close(fd.release()) != 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return write_error(file, err);
  }
  lib::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) (void)fsync_retrying(dir_fd.get());
  return lib::Status::Ok();
}

bool PreferencesWatch::reload_if_changed(const fs::path& config_root, const fs::path& system_file) {
  // The file preferences_path names, found with one metadata call when the
  // user file exists: this runs at the start of every request step.
  std::optional<FileMtime> mtime = modification_time(user_preferences_path(config_root));
  if (!mtime && !metadata_readable(user_preferences_path(config_root))) mtime = modification_time(system_file);
  if (!mtime) return false;
  const bool changed = seen_.with([&](std::optional<FileMtime>& seen) {
    if (seen == mtime) return false;
    seen = mtime;
    return true;
  });
  if (!changed) return false;
  set_folder_styles(load_preferences(config_root, system_file).folder_styles);
  return true;
}

void reload_preferences_if_changed() {
  // Never destroyed: detached threads may still call this while the process
  // exits.
  static auto* watch = new PreferencesWatch();
  watch->reload_if_changed(lib::config_dir());
}

}  // namespace quorvane::storage
