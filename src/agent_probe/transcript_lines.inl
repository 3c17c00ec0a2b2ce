// The line walk of transcript_messages.h (a template, so that the benchmark
// and the message reader share one walk without a call per line).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/unique_fd.h"

namespace quorvane::agent_probe {

template <class F>
bool for_each_transcript_line(const std::filesystem::path& path, F&& on_line) {
  lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[kTranscriptReadBuffer];
  std::string pending;  // the start of a line that goes on past the buffer
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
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
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        emit(chunk.substr(0, lf));
      } else {
        pending.append(chunk.substr(0, lf));
        emit(pending);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last line without a line feed keeps a carriage return it ends with.
  if (!pending.empty()) on_line(std::string_view(pending));
  return true;
}

}  // namespace quorvane::agent_probe
