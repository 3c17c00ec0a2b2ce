#include "fleet/pull_reply.h"

#include "model/json_error.h"
#include "model/json_record.h"

namespace quorvane::fleet {

PullReply read_pull_reply(std::string_view body) {
  PullReply reply;
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) {
    // Text that is no JSON at all (a login page, say) is an empty reply;
    // JSON too deep to hold may be a board, and is never taken for none.
    if (parsed.error().message.starts_with(model::kRecursionLimit)) reply.unreadable = parsed.error().message;
    return reply;
  }
  if (!parsed->is_object()) return reply;
  model::JsonValue& value = parsed.value();
  if (const auto origin = value.find("origin"); origin != value.end() && origin->is_string()) {
    reply.origin = origin->get<std::string>();
  }
  auto entries = value.find("entries");
  if (entries == value.end() || !entries->is_array()) return reply;
  reply.entries.reserve(entries->size());
  for (model::JsonValue& element : *entries) {
    lib::Result<model::Note> note = model::note_from_value(std::move(element));
    if (note.ok()) {
      reply.entries.push_back(std::move(note).value());
    } else {
      ++reply.skipped;
    }
  }
  return reply;
}

}  // namespace quorvane::fleet
