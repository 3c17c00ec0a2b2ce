/*
 * Implements StateFs on POSIX calls. Any path holding a NUL byte is refused before a call, and
 * open, fchmod, write and fsync are retried on EINTR. real_state_fs hands out one instance for the
 * whole process.
 */
#include "lib/state_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <limits>

#include "lib/file_io.h"
#include "lib/paths.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

// c_str() would end a path at an embedded NUL, so such a path would name a different file.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

class RealStateFs final : public StateFs {
 public:
  bool create_dirs(const fs::path& dir) override { return !has_nul(dir) && lib::create_dirs(dir).ok(); }

  int open_for_write(const fs::path& path, unsigned mode) override {
    if (has_nul(path)) return -1;
    for (;;) {
      // O_TRUNC empties an existing file, and mode applies only when the file is created, so the
      // caller sets the mode afterwards.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
      if (fd >= 0 || errno != EINTR) return fd;
    }
  }

  bool set_mode(int fd, unsigned mode) override {
    for (;;) {
      if (::fchmod(fd, mode) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  // Returns a partial count as is, and -1 with errno on failure; the caller loops over the rest.
  long write_some(int fd, const char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::write(fd, data, size);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  bool sync(int fd) override {
    for (;;) {
      if (::fsync(fd) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  void close(int fd) override { ::close(fd); }

  bool exists(const fs::path& path) override {
    // lstat: a symbolic link counts as existing even when its target does not.
    struct stat st {};
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
  }

  bool is_regular_file(const fs::path& path) override {
    struct stat st {};
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool rename(const fs::path& from, const fs::path& to) override {
    return !has_nul(from) && !has_nul(to) && ::rename(from.c_str(), to.c_str()) == 0;
  }

  // A file system that refuses the flag (EINVAL) gets a second name and
  // loses the first, which never replaces either.
  bool rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (has_nul(from) || has_nul(to)) {
      errno = EINVAL;
      return false;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // link fails with EEXIST when the new name is taken, so this fallback also never replaces a
    // file.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) == 0) return true;
    // The file could not lose its old name, so the new one is removed again and the unlink's errno
    // is restored.
    const int err = errno;
    ::unlink(to.c_str());
    errno = err;
    return false;
  }

  bool link(const fs::path& from, const fs::path& to) override {
    return !has_nul(from) && !has_nul(to) && ::link(from.c_str(), to.c_str()) == 0;
  }

  void remove(const fs::path& path) override {
    if (!has_nul(path)) ::unlink(path.c_str());
  }

  bool sync_dir(const fs::path& dir) override {
    if (has_nul(dir)) return false;
    // The folder is opened read-only only to fsync it, which makes the renames in it durable.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = sync(fd);
    ::close(fd);
    return ok;
  }

  std::optional<std::uint64_t> file_size(const fs::path& path) override {
    struct stat st {};
    // Unlike exists, stat follows symbolic links, so this is the target's size.
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Its bound is the caller's (tabs.json is looked up first; the per-tab
  // files have none): only what is not a regular file is refused here.
  std::optional<std::string> read_all(const fs::path& path) override {
    if (has_nul(path)) return std::nullopt;
    // No size bound is applied here.
    auto text = read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
  }
};

}  // namespace

StateFs& real_state_fs() {
  // The heap object is never freed, so the reference stays usable even from code that runs during
  // static destruction.
  static RealStateFs* instance = new RealStateFs();  // never destroyed
  return *instance;
}

}  // namespace quorvane::lib
