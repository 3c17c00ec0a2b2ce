// Reads what a program writes to a terminal or a pipe until a marker shows.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace quorvane::test_support {

// Reads `fd` until `marker` shows, `fd` ends, or `bound` passes: all that
// was read.
inline std::string read_until(int fd, const std::string& marker,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

}  // namespace quorvane::test_support
