/*
 * Turns log ring entries into a JSON array value, with one four-member object per entry built by
 * key assignment rather than a record spec.
 */
#include "model/log_entry.h"

namespace quorvane::model {

JsonValue log_entries_to_json(const std::vector<LogEntry>& entries) {
  JsonValue out = JsonValue::array();
  for (const LogEntry& e : entries) {
    JsonValue obj = JsonValue::object();
    obj["ts_ms"] = e.ts_ms;
    obj["level"] = e.level;
    obj["target"] = e.target;
    obj["msg"] = e.msg;
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace quorvane::model
