/*
 * Reads and writes whole files over raw POSIX calls. read_all reads anything up to end of file and
 * backs the plain readers. The regular-file path opens without blocking, checks with fstat that
 * the target is a regular file, then reads with pread up to a bound; it backs read_regular_file,
 * its os-error twin and the open_ helpers. regular_file turns a RegularRead outcome into a result,
 * with the system error text chosen by the caller (strerror or os_error_text). write_whole_file
 * creates or truncates, then writes until every byte went.
 */
#include "lib/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/sys_error.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"

namespace quorvane::lib {

namespace {

// The whole content, or the errno of the failed call.
int read_all(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied before close, which may change it.
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// The outcomes of the regular-file path; only system sets err.
enum class RegularRead { ok, system, not_regular, too_large };

// Opens `path` for reading when it is a regular file; `err` gets the errno
// of a failed call.
RegularRead open_regular(const std::filesystem::path& path, UniqueFd& out, int& err) {
  // Not blocking: a FIFO opens at once, without a writer, and is refused.
  int fd = -1;
  do {
    // O_NOCTTY keeps a terminal device opened here from becoming the controlling terminal.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    return RegularRead::system;
  }
  // held owns fd from here on, so each early return closes it; out receives it only for a regular
  // file.
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    return RegularRead::system;
  }
  if (!S_ISREG(st.st_mode)) return RegularRead::not_regular;
  out = std::move(held);
  return RegularRead::ok;
}

// The whole content of an open regular file of at most `max_bytes`, from
// its start; `err` gets the errno of a failed call.
RegularRead read_opened(int fd, std::uint64_t max_bytes, std::string& out, int& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    return RegularRead::system;
  }
  // A file already larger than the bound is refused before any byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return RegularRead::too_large;
  // The file may grow while it is read: one byte past the bound tells.
  char buf[16384];
  off_t at = 0;
  for (;;) {
    const std::uint64_t left = max_bytes - out.size();  // out never holds more than the bound here
    // With a bound of 20000 and 16384 bytes held, left is 3616, so 3617 are asked. If all of them
    // come, out holds 20001 bytes and the file is refused as too large. With left at 0, one byte
    // is asked.
    const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
    // pread with its own offset reads from byte 0, whatever the descriptor's position.
    const ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return RegularRead::system;
    }
    if (n == 0) break;
    at += n;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return RegularRead::too_large;
  }
  return RegularRead::ok;
}

// The whole content of a regular file of at most `max_bytes`; `err` gets
// the errno of a failed call.
RegularRead read_regular(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out, int& err) {
  UniqueFd fd;
  if (const RegularRead opened = open_regular(path, fd, err); opened != RegularRead::ok) return opened;
  return read_opened(fd.get(), max_bytes, out, err);
}

Result<std::string> regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                 std::string (*system_text)(int)) {
  std::string out;
  int err = 0;
  switch (read_regular(path, max_bytes, out, err)) {
    case RegularRead::ok: return out;
    case RegularRead::system: return make_error(system_text(err));
    case RegularRead::not_regular: return make_error(std::string(kNotRegularFile));
    // The bound goes into the text: a bound of 65536 gives "larger than 65536 bytes".
    case RegularRead::too_large: break;
  }
  return make_error(fmt::format(fmt::runtime(kLargerThanFormat), max_bytes));
}

std::string strerror_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd;
  int err = 0;
  if (open_regular(path, fd, err) != RegularRead::ok) return std::nullopt;
  // Every failure collapses to none, its errno dropped.
  return fd;
}

Result<std::optional<UniqueFd>> open_regular_file_if_any(const std::filesystem::path& path) {
  UniqueFd fd;
  int err = 0;
  switch (open_regular(path, fd, err)) {
    case RegularRead::ok: return std::optional<UniqueFd>(std::move(fd));
    case RegularRead::not_regular: return make_error(std::string(kNotRegularFile));
    case RegularRead::system:
    case RegularRead::too_large: break;
  }
  // ENOENT, or ENOTDIR for a path part that is not a directory, means nothing lies under the name:
  // an empty optional, not an error.
  if (err == ENOENT || err == ENOTDIR) return std::optional<UniqueFd>();
  return make_error(strerror_text(err));
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return regular_file(path, max_bytes, strerror_text);
}

Result<std::string> read_regular_file_os_error(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return regular_file(path, max_bytes, os_error_text);
}

std::optional<std::string> read_small_utf8_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kSmallFileMax);
  // A read error and invalid UTF-8 both give nothing, and the error text is dropped.
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::string out;
  if (read_all(path, out) != 0) return std::nullopt;
  return out;
}

Result<std::string> read_file_or_error(const std::filesystem::path& path) {
  std::string out;
  if (const int err = read_all(path, out); err != 0) return make_error(std::strerror(err));
  return out;
}

Result<std::string> read_file_os_error(const std::filesystem::path& path) {
  std::string out;
  if (const int err = read_all(path, out); err != 0) return make_error(os_error_text(err));
  return out;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return make_error(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // EINTR retries the same chunk, and a zero-byte write counts as EIO, so the loop never spins
    // without progress.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return make_error(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A close interrupted by EINTR counts as success once every byte was written; any other close
  // error is reported.
  if (::close(fd) != 0 && errno != EINTR) return make_error(std::strerror(errno));
  return Status::Ok();
}

}  // namespace quorvane::lib
