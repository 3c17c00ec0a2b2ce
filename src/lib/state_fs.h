// The file-system calls of the crash-safe state files, behind a seam so that
// tests can inject faults and simulate crashes at any step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::lib {

class StateFs {
 public:
  virtual ~StateFs() = default;

  // Creates `dir` with all missing parents (mode 0777 less the umask).
  virtual bool create_dirs(const std::filesystem::path& dir) = 0;
  // Opens for writing, created with `mode` (less the umask) or truncated;
  // close-on-exec. Returns a descriptor or -1.
  virtual int open_for_write(const std::filesystem::path& path, unsigned mode) = 0;
  virtual bool set_mode(int fd, unsigned mode) = 0;
  // Writes some bytes; returns how many (0 = no progress) or -1.
  virtual long write_some(int fd, const char* data, std::size_t size) = 0;
  virtual bool sync(int fd) = 0;
  virtual void close(int fd) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Whether `path` names a regular file (never followed through a link).
  virtual bool is_regular_file(const std::filesystem::path& path) = 0;
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives `from` the name `to` only when nothing has that name (errno
  // EEXIST otherwise): a name that holds a file is never replaced.
  virtual bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A second name `to` for the file `from`; fails when `to` exists.
  virtual bool link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void remove(const std::filesystem::path& path) = 0;
  // Opens the directory, flushes it to the disk, closes it.
  virtual bool sync_dir(const std::filesystem::path& dir) = 0;
  virtual std::optional<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // The whole content of a regular file (anything else is refused).
  virtual std::optional<std::string> read_all(const std::filesystem::path& path) = 0;
};

// The real file system (POSIX calls, EINTR retried, paths holding a NUL byte
// refused).
StateFs& real_state_fs();

}  // namespace quorvane::lib
