/*
 * Writes client output at once, flushing after every write, and remembers the errno of the first
 * failed write to standard output. `finish_output` runs at the end, does a last flush, reports any
 * stored failure and adjusts the exit code. Failed writes to standard error are not recorded.
 */
#include "cli/client_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace quorvane::cli {

namespace {
// The errno of the first failed write to standard output (0: none).
std::atomic<int> g_stdout_error{0};

void write_to(std::FILE* f, std::string_view text) {
  // errno is cleared first so that a failure which leaves errno unset can be recognised and stored
  // as EIO.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool flushed = std::fflush(f) == 0;
  if (f == stdout && (!written || !flushed)) {
    int expected = 0;
    // The compare-exchange keeps only the first failure, and later failures leave it unchanged.
    g_stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
}
}  // namespace

int finish_output(int code) {
  errno = 0;
  // `ferror` also catches an error flag left on standard output by any earlier write to it.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int expected = 0;
    g_stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  const int err = g_stdout_error.load();
  if (err == 0) return code;
  write_err(fmt::format(kStdoutWriteFailedFormat, std::strerror(err)));
  // A failure code the command already returned is kept, and only 0 becomes 1.
  return code == 0 ? 1 : code;
}

void write_out(std::string_view text) { write_to(stdout, text); }
void write_err(std::string_view text) { write_to(stderr, text); }

void write_err_line(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += ": ";
  line += message;
  line += '\n';
  write_err(line);
}

}  // namespace quorvane::cli
