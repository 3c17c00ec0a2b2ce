// Reads what a program writes to a terminal or a pipe: until a marker
// shows, or until it ends.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace quorvane::test_support {

// What one wait of at most `wait_ms` for `fd` gave.
enum class Piece { kRead, kQuiet, kEnded };

inline Piece read_piece(int fd, std::string& out, int wait_ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return Piece::kQuiet;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return Piece::kRead;
    }
    if (n < 0 && errno == EINTR) continue;
    return Piece::kEnded;  // the end, or EIO once a terminal's program is gone
  }
}

// Reads `fd` until `marker` shows, `fd` ends, or `bound` passes: all that
// was read.
inline std::string read_until(int fd, const std::string& marker,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (read_piece(fd, out, 100) == Piece::kEnded) break;
  }
  return out;
}

// Reads `fd` until it ends or stays quiet for `quiet`: all that was read.
inline std::string read_to_end(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
  std::string out;
  while (read_piece(fd, out, static_cast<int>(quiet.count())) == Piece::kRead) {
  }
  return out;
}

}  // namespace quorvane::test_support
