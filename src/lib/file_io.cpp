#include "lib/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/sys_error.h"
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

}  // namespace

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
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return make_error(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return make_error(std::strerror(errno));
  return Status::Ok();
}

}  // namespace quorvane::lib
