#include "tab_reaper/load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/log.h"
#include "lib/own_children.h"
#include "lib/paths.h"
#include "lib/process.h"
#include "lib/process_flags.h"
#include "lib/reaper_reports.h"
#include "lib/sealed_program.h"
#include "lib/sys_error.h"
#include "tab_reaper/image.h"

namespace quorvane::tab_reaper {

namespace {

// Loads the sealed program once with no argument (it then ends at once), so
// that a system refusing to run programs from memory is found at start, not
// at every tab's start.
lib::Status try_loading(const std::string& path) {
  lib::SpawnRequest req;
  req.program = path;
  req.argv0 = lib::kReaperProgramName;
  auto pid = lib::spawn_process(req);
  if (!pid) return pid.error();
  int status = 0;
  while (lib::wait_own_child(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return lib::Status::Ok();
}

// Writes the program to its private file: a new file in a folder of this
// user's alone (0700, not a link), renamed over the old one once whole, so
// that nobody else can change what the tabs run.
lib::Status write_private_program(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return lib::make_error(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return lib::make_error(dir.string() + ": not a folder of this user's");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return lib::make_error(dir.string() + ": " + std::strerror(errno));
  const std::filesystem::path tmp = dir / (std::string(lib::kReaperProgramName) + ".new");
  (void)::unlink(tmp.c_str());
  lib::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return lib::make_error(tmp.string() + ": " + std::strerror(errno));
  if (auto written = lib::write_fully(fd.get(), program_image()); !written) {
    (void)::unlink(tmp.c_str());
    return lib::make_error(tmp.string() + ": " + written.error().message);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return lib::make_error(path.string() + ": " + std::strerror(err));
  }
  return lib::Status::Ok();
}

}  // namespace

std::filesystem::path private_program_path() {
  return lib::state_dir() / lib::kProductDirName / "tab-reaper" / lib::kReaperProgramName;
}

std::optional<std::string> load_program() {
  // Above the places of the report pipe and of a stage's folder, which the
  // starters fill before loading it.
  auto sealed = lib::seal_program(lib::kReaperProgramName, program_image(), lib::kStageFolderFd + 1);
  lib::Status loaded = sealed ? try_loading(sealed->path) : lib::Status(sealed.error());
  if (loaded) {
    // Held for the daemon's life: every tab's reaper is loaded through it.
    (void)sealed->fd.release();
    return std::move(sealed->path);
  }
  // A system that runs nothing from memory may still run a file: without a
  // reaper a tab's programs could only be found by their marks.
  std::string why = loaded.error().message;
  if (!lib::is_read_only()) {
    const std::filesystem::path path = private_program_path();
    lib::Status from_file = write_private_program(path);
    if (from_file) from_file = try_loading(path.string());
    if (from_file) return path.string();
    why += "; from a file: " + from_file.error().message;
  }
  QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNotRunnableFormat), why));
  return std::nullopt;
}

}  // namespace quorvane::tab_reaper
