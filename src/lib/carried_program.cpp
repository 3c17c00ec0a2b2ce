#include "lib/carried_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/process_flags.h"
#include "lib/sealed_program.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {
namespace {

// Writes the program to its private file: a new file in a folder of this
// user's alone (0700, not a link), renamed over the old one once whole, so
// that nobody else can change what runs.
Status write_private_program(const std::filesystem::path& path, const std::string& name, std::string_view image) {
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return make_error(dir.string() + ": not a folder of this user's");
  }
  if (::chmod(dir.c_str(), 0700) != 0) return make_error(dir.string() + ": " + std::strerror(errno));
  const std::filesystem::path tmp = dir / (name + ".new");
  (void)::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return make_error(tmp.string() + ": " + std::strerror(errno));
  if (auto written = write_fully(fd.get(), image); !written) {
    (void)::unlink(tmp.c_str());
    return make_error(tmp.string() + ": " + written.error().message);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return make_error(path.string() + ": " + std::strerror(err));
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> load_carried_program(const CarriedProgram& program) {
  auto sealed = seal_program(program.name, program.image, program.lowest_fd);
  Status loaded = sealed ? program.try_run(sealed->path) : Status(sealed.error());
  if (loaded) {
    // Held for the process's life: every start loads the program through it.
    (void)sealed->fd.release();
    return std::move(sealed->path);
  }
  // A system that runs nothing from memory may still run a file.
  std::string why = loaded.error().message;
  if (!is_read_only()) {
    Status from_file = write_private_program(program.private_path, program.name, program.image);
    if (from_file) from_file = program.try_run(program.private_path.string());
    if (from_file) return program.private_path.string();
    why += "; from a file: " + from_file.error().message;
  }
  return make_error(std::move(why));
}

}  // namespace quorvane::lib
