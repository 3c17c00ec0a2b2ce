#include "api_routes/route_blackboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "fleet/board.h"
#include "lib/log.h"
#include "model/json_record.h"
#include "model/note.h"

namespace quorvane::api_routes {

void route_get_blackboard(api::ResponseWriter& w, std::optional<std::uint64_t> since) {
  const std::vector<model::Note> notes = fleet::read_board();
  const std::uint64_t next = notes.size();
  const std::uint64_t start = since ? std::min(*since, next) : 0;
  model::JsonValue entries = model::JsonValue::array();
  for (std::size_t i = static_cast<std::size_t>(start); i < notes.size(); ++i) model::note_to_value(notes[i], entries);
  model::JsonValue answer = model::JsonValue::object();
  answer["entries"] = std::move(entries);
  answer["next"] = next;
  answer["origin"] = fleet::board_origin();
  api::write_json_response(w, 200, model::write_json(answer));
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
  if (array->size() > kBlackboardBatchCap) {
    api::write_json_error(w, 413, fmt::format(fmt::runtime(kBatchTooLarge), kBlackboardBatchCap));
    return;
  }
  std::vector<model::Note> batch;
  batch.reserve(array->size());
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
  answer["merged"] = static_cast<std::uint64_t>(merged.value());
  answer["received"] = static_cast<std::uint64_t>(batch.size());
  api::write_json_response(w, 200, model::write_json(answer));
}

}  // namespace quorvane::api_routes
