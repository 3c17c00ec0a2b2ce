#include "storage/preferences.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "lib/durable_write.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "storage/folder_styles.h"

namespace quorvane::storage {
namespace fs = std::filesystem;
namespace {

constexpr long kNanosPerSecond = 1'000'000'000;

lib::Error write_error(const fs::path& file, int err) {
  return lib::Error(fmt::format(fmt::runtime(kPreferencesWriteMessage), file.string(), std::strerror(err)));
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
  lib::Result<std::string> text = lib::read_regular_file(path, lib::kStateFileCap);
  if (!text.ok()) return std::nullopt;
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
  const std::optional<lib::DurableFailure> failed = lib::write_durably(write_target(file), text);
  // A folder that cannot be synced still holds the new file.
  if (!failed || failed->step == lib::DurableStep::kSyncDirectory) return lib::Status::Ok();
  // A write that wrote nothing reads as an I/O error.
  return write_error(file, failed->err == 0 ? EIO : failed->err);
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
