/*
 * Adapts the handler's strings and log lines to the shared JSON engine, which does all the
 * escaping and serialising.
 */
#include "api/json_text.h"

#include "model/json_writer.h"
#include "model/log_entry.h"

namespace quorvane::api {

void append_json_string(std::string& out, std::string_view s) { model::append_json_string(out, s); }

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  model::append_json_string(out, s);
  return out;
}

std::string log_lines_json_array(const std::vector<LogLine>& lines) {
  std::vector<model::LogEntry> entries;
  entries.reserve(lines.size());
  // Each line is copied field by field into a model entry, and list order is kept.
  for (const LogLine& l : lines) entries.push_back(model::LogEntry{l.ts_ms, l.level, l.target, l.msg});
  return model::write_json_value(model::log_entries_to_json(entries));
}

}  // namespace quorvane::api
