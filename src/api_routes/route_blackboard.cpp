/*
 * Serves and merges this host's blackboard of notes. GET reads the whole board, writes the entries
 * from a start position with append_note_value_json, and adds the next position and the board's
 * origin. POST parses a JSON body, enforces the batch cap, converts each element to a Note and
 * passes the batch to fleet::merge_notes.
 */
#include "api_routes/route_blackboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "fleet/board.h"
#include "lib/log.h"
#include "model/json_record.h"
#include "model/json_writer.h"
#include "model/note.h"

namespace quorvane::api_routes {

namespace {

// Looks the kind up in the model's enum-word table. A kind missing from the table gives an empty
// word.
std::string_view kind_word(model::NoteKind kind) {
  for (const auto& e : model::JsonEnumWords<model::NoteKind>::words) {
    if (e.value == kind) return e.word;
  }
  return {};
}

}  // namespace

void append_note_value_json(std::string& out, const model::Note& n) {
  // The members of the value form in byte order of their names, as the
  // model's value tree writes them, without building the tree.
  model::JsonWriter w(out, model::JsonStyle::kCompact);
  w.begin_object();
  // Optional members are written only when set; kind is omitted when it is the default kNote, and
  // id when it is empty. msg and ts are always written. The keys must stay in this order for the
  // text to match the value tree's.
  if (n.cost) {
    w.key("cost");
    w.i64(*n.cost);
  }
  if (n.from) {
    w.key("from");
    w.string(*n.from);
  }
  if (!n.id.empty()) {
    w.key("id");
    w.string(n.id);
  }
  if (n.kind != model::NoteKind::kNote) {
    w.key("kind");
    w.string(kind_word(n.kind));
  }
  w.key("msg");
  w.string(n.msg);
  if (n.ok) {
    w.key("ok");
    w.boolean(*n.ok);
  }
  if (n.origin) {
    w.key("origin");
    w.string(*n.origin);
  }
  if (n.task) {
    w.key("task");
    w.string(*n.task);
  }
  if (n.to) {
    w.key("to");
    w.string(*n.to);
  }
  if (n.topic) {
    w.key("topic");
    w.string(*n.topic);
  }
  w.key("ts");
  w.u64(n.ts);
  w.end_object();
}

void route_get_blackboard(api::ResponseWriter& w, std::optional<std::uint64_t> since) {
  const std::vector<model::Note> notes = fleet::read_board();
  const std::uint64_t next = notes.size();
  // A since beyond the board is clamped. For example, since=9 on a 5-entry board gives start=5, an
  // empty entries array and next=5. With no since, reading starts at 0.
  const std::uint64_t start = since ? std::min(*since, next) : 0;
  std::string body = "{\"entries\":[";
  for (std::size_t i = static_cast<std::size_t>(start); i < notes.size(); ++i) {
    // A comma goes before every entry except the first one written, which is at index start, not
    // 0.
    if (i != start) body += ',';
    append_note_value_json(body, notes[i]);
  }
  body += "],\"next\":";
  body += std::to_string(next);
  body += ",\"origin\":";
  model::append_json_string(body, fleet::board_origin());
  body += '}';
  api::write_json_response(w, 200, body);
}

void route_post_blackboard(api::ResponseWriter& w, std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  model::JsonValue* array = nullptr;
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("entries");
    if (it != parsed->end() && it->is_array()) array = &*it;
  }
  if (array == nullptr) {
    api::write_json_error(w, 400, kExpectedEntries);
    return;
  }
  // The cap is checked before any element is converted, so an oversized batch merges nothing.
  if (array->size() > kBlackboardBatchCap) {
    api::write_json_error(w, 413, fmt::format(fmt::runtime(kBatchTooLarge), kBlackboardBatchCap));
    return;
  }
  std::vector<model::Note> batch;
  batch.reserve(array->size());
  // Elements that fail to convert are dropped without an error. "received" is batch.size(), so it
  // counts only the notes that converted.
  for (model::JsonValue& element : *array) {
    lib::Result<model::Note> note = model::note_from_value(std::move(element));
    if (note.ok()) batch.push_back(std::move(note).value());
  }
  lib::Result<std::size_t> merged = fleet::merge_notes(batch);
  if (!merged.ok()) {
    QV_WARN(kBlackboardLogTarget, "API: blackboard merge failed: {}", merged.error().message);
    api::write_json_error(w, 500, merged.error().message);
    return;
  }
  model::JsonValue answer = model::JsonValue::object();
  // merged is the count merge_notes reports, received the number of valid notes handed to it.
  answer["merged"] = static_cast<std::uint64_t>(merged.value());
  answer["received"] = static_cast<std::uint64_t>(batch.size());
  api::write_json_response(w, 200, model::write_json(answer));
}

}  // namespace quorvane::api_routes
