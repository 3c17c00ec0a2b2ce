// The in-memory ring of the daemon's last error, warning and information
// records, served by the API's log route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/guarded.h"

namespace quorvane::lib {

// One record of the ring.
struct LogEntry {
  std::uint64_t ts_ms = 0;  // Unix milliseconds
  std::string level;        // "ERROR", "WARN" or "INFO"
  std::string target;       // module path, e.g. "quorvane::headless"
  std::string msg;          // cut by truncate_log_message
};

inline constexpr std::size_t kLogRingCapacity = 500;
inline constexpr std::size_t kLogMessageMaxChars = 2000;
inline constexpr std::string_view kLogTruncatedMark = "\u2026 (truncated)";

// The message text kept in the ring: whole up to 2000 characters, else its
// first 2000 characters followed by "… (truncated)".
std::string truncate_log_message(std::string_view text);

// A bounded queue of entries, oldest first. Its mutex is a leaf lock.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity = kLogRingCapacity) : capacity_(capacity) {}
  void push(LogEntry entry);
  // Copies of the last `n` entries, oldest first.
  std::vector<LogEntry> tail(std::size_t n) const;

 private:
  std::size_t capacity_;
  Guarded<std::deque<LogEntry>> entries_;
};

// The process-wide ring (never destroyed).
LogRing& log_ring();
void log_ring_push(LogEntry entry);
std::vector<LogEntry> log_ring_tail(std::size_t n);

}  // namespace quorvane::lib
