// One record of the daemon's in-memory log ring, and the array the log
// route answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/json_value.h"

namespace quorvane::model {

struct LogEntry {
  std::uint64_t ts_ms = 0;  // Unix milliseconds when logged
  std::string level;        // "ERROR", "WARN" or "INFO"
  std::string target;       // as a rule a module path under `quorvane`
  std::string msg;          // the formatted message, cut by the ring

  bool operator==(const LogEntry&) const = default;
};

// A JSON array value with one object per entry, in list order; each object
// is written with its keys in byte order: level, msg, target, ts_ms.
JsonValue log_entries_to_json(const std::vector<LogEntry>& entries);

}  // namespace quorvane::model
