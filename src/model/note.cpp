/*
 * Maps notes to JSON and builds fresh ones. One static record spec drives both the compact direct
 * form and the value form. The spec's field order also numbers NoteField, so note_field_id turns a
 * member name into a spec index. Kind words are resolved through the NoteKind codec's word table.
 */
#include "model/note.h"

namespace quorvane::model {

const JsonRecordSpec<Note>& Note::json_spec() {
  // The order of these eleven fields must match NoteField, because note_field_id casts the spec
  // index straight to that enum; for example "kind" is index 6, which is kKind.
  static const JsonRecordSpec<Note> spec(
      "Note",
      required_field("ts", &Note::ts),
      optional_field("from", &Note::from).omit_when_empty(),
      optional_field("topic", &Note::topic).omit_when_empty(),
      required_field("msg", &Note::msg),
      defaulted_field("id", &Note::id).omit_when_empty(),
      optional_field("origin", &Note::origin).left_off().omit_when_empty(),
      defaulted_field("kind", &Note::kind, NoteKind::kNote).omit_when_default(),
      optional_field("task", &Note::task).left_off().omit_when_empty(),
      optional_field("cost", &Note::cost).left_off().omit_when_empty(),
      optional_field("to", &Note::to).left_off().omit_when_empty(),
      optional_field("ok", &Note::ok).left_off().omit_when_empty());
  return spec;
}

Note make_note(NoteKind kind, std::optional<std::string> from, std::string msg,
               std::chrono::system_clock::time_point now) {
  Note n;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives negative seconds, which clamp to 0 instead of wrapping in the
  // unsigned cast.
  n.ts = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  n.from = std::move(from);
  n.msg = std::move(msg);
  n.kind = kind;
  return n;
}

NoteField note_field_id(std::string_view name) {
  const int i = Note::json_spec().find(name);
  // A name the spec does not find gives a negative index, which becomes kOther.
  return i < 0 ? NoteField::kOther : static_cast<NoteField>(i);
}

lib::Result<NoteKind> note_kind_variant_id(std::string_view word) {
  using Codec = JsonCodec<NoteKind>;
  NoteKind kind{};
  if (Codec::lookup(word, kind)) return kind;
  return lib::Error(Codec::unknown(word));
}

bool note_kind_from_json(JsonReader& r, NoteKind& out) { return JsonCodec<NoteKind>::read(r, out); }

std::string note_to_json(const Note& note) { return write_json(note, JsonStyle::kCompact); }

void note_to_value(const Note& note, JsonValue& array) { array.push_back(to_json_tree(note)); }

lib::Result<Note> note_from_value(JsonValue value) { return read_json_tree<Note>(value); }

}  // namespace quorvane::model
