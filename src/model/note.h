// One blackboard entry. Notes are written in two forms with the same
// members: the direct form (one blackboard line: declaration order, compact)
// and the value form (a JSON object value, keys in byte order) that the
// blackboard routes and gossip carry under `entries`. No member is ever
// written as null; optional members are left out when absent, `id` when
// empty and `kind` when it is "note".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "model/json_record.h"

namespace quorvane::model {

enum class NoteKind { kNote, kAnnounce, kBid, kAward, kDone };

template <>
struct JsonEnumWords<NoteKind> {
  static constexpr std::array<JsonEnumWord<NoteKind>, 5> words{{
      {NoteKind::kNote, "note"},
      {NoteKind::kAnnounce, "announce"},
      {NoteKind::kBid, "bid"},
      {NoteKind::kAward, "award"},
      {NoteKind::kDone, "done"},
  }};
};

struct Note {
  std::uint64_t ts = 0;  // Unix seconds (not milliseconds)
  std::optional<std::string> from;
  std::optional<std::string> topic;
  std::string msg;  // an announcement's message is the task's title
  std::string id;   // unique on the board; empty until the board assigns one
  std::optional<std::string> origin;  // the board the note was first written on
  NoteKind kind = NoteKind::kNote;
  std::optional<std::string> task;
  std::optional<std::int64_t> cost;  // a bid's price
  std::optional<std::string> to;     // an award names the awarded agent here
  std::optional<bool> ok;            // a done note's outcome

  // ts and msg required; the array form holds at least ts, from, topic and
  // msg ("struct Note with 11 elements"), the rest may be left off.
  static const JsonRecordSpec<Note>& json_spec();

  bool operator==(const Note&) const = default;
};

// A fresh note: the given kind, author and message, `ts` the clock's Unix
// seconds (0 before 1970), every other field absent or empty.
Note make_note(NoteKind kind, std::optional<std::string> from, std::string msg,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The fields of a note by member name; kOther for every other name, whose
// value readers skip.
enum class NoteField { kTs, kFrom, kTopic, kMsg, kId, kOrigin, kKind, kTask, kCost, kTo, kOk, kOther };
NoteField note_field_id(std::string_view name);

// One of the five words, case-sensitive; otherwise "unknown variant `<w>`,
// expected one of `note`, `announce`, `bid`, `award`, `done`".
lib::Result<NoteKind> note_kind_variant_id(std::string_view word);

// Reads a kind at the reader's cursor: a string word, or an object whose one
// member is named by a word and holds null. Failures go through the reader.
bool note_kind_from_json(JsonReader& r, NoteKind& out);

// The direct form: one blackboard line's text (without the line end).
std::string note_to_json(const Note& note);

// Appends the value form of `note` to `array` (a JSON array value).
void note_to_value(const Note& note, JsonValue& array);

// Reads a note from a JSON value (a note from a peer or a route's body).
lib::Result<Note> note_from_value(JsonValue value);

}  // namespace quorvane::model
