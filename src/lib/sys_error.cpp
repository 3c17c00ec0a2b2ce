/*
 * Wraps the raw write and fsync calls so they retry interrupted and partial calls and report
 * failures as os_error_text strings, with write_fully turning write_all_errno's integer codes into
 * a Status.
 */
#include "lib/sys_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::lib {

std::string os_error_text(int err) {
  std::string out = std::strerror(err);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

int write_all_errno(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Retrying a zero-byte write could loop forever; -1 keeps this case apart from any errno, all
    // of which are positive.
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Status write_fully(int fd, std::string_view bytes) {
  const int r = write_all_errno(fd, bytes);
  if (r == 0) return Status::Ok();
  if (r < 0) return make_error(std::string(kWriteZeroText));
  return make_error(os_error_text(r));
}

Status sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return Status::Ok();
    if (errno == EINTR) continue;
    return make_error(os_error_text(errno));
  }
}

}  // namespace quorvane::lib
