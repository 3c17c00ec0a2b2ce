// The log route's array of log ring records.
#pragma once

#include <vector>

#include "lib/log_ring.h"
#include "model/json_value.h"

namespace quorvane::model {

// One record of the daemon's in-memory log ring (ts_ms, level, target, msg).
using LogEntry = lib::LogEntry;

// A JSON array value with one object per entry, in list order; each object
// is written with its keys in byte order: level, msg, target, ts_ms.
JsonValue log_entries_to_json(const std::vector<LogEntry>& entries);

}  // namespace quorvane::model
