// The line walk of transcript_messages.h (a template, so that the benchmark
// and the message reader share one walk without a call per line).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/unique_fd.h"

namespace quorvane::agent_probe {

template <class F>
bool for_each_transcript_line(const std::filesystem::path& path, F&& on_line, std::size_t max_line) {
  // Opened without waiting (a FIFO would block the open until a writer
  // comes), and read only when it is a regular file: a device or a FIFO
  // named like a transcript has no end to read to.
  lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[kTranscriptReadBuffer];
  std::string pending;     // the start of a line that goes on past the buffer
  bool overlong = false;   // the current line passed max_line: dropped up to its line feed
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  // Adds a piece of the current line to `pending`, or drops the line once
  // it has grown past the bound.
  auto keep = [&](std::string_view piece) {
    if (overlong) return;
    if (pending.size() + piece.size() > max_line) {
      overlong = true;
      std::string().swap(pending);
      return;
    }
    pending.append(piece);
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // a read error ends the walk; a partial line is dropped
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        keep(chunk);
        break;
      }
      if (overlong) {
        overlong = false;
      } else if (pending.empty()) {
        if (lf <= max_line) emit(chunk.substr(0, lf));
      } else {
        keep(chunk.substr(0, lf));
        if (!overlong) emit(pending);
        overlong = false;
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last line without a line feed keeps a carriage return it ends with.
  if (!pending.empty() && !overlong) on_line(std::string_view(pending));
  return true;
}

}  // namespace quorvane::agent_probe
