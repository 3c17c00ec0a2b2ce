/*
 * Checks how Note records move between C++ and JSON along two read paths and two write paths.
 * note_to_json writes members in declaration order and leaves out absent or default ones, while
 * note_to_value builds a value tree that write_json_value prints with names sorted.
 * read_json<Note> parses text directly and reports duplicates and positions. note_from_value reads
 * an already parsed tree, so its errors have no position and a repeated member has already
 * collapsed to the last one. Both paths accept an object form, a positional array, and the kind as
 * a word or a single-key map.
 */
#include "model/note.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::model {
namespace {

// Shared tail of the unknown-variant messages, listing the five accepted kind words.
constexpr const char* kKindList = "expected one of `note`, `announce`, `bid`, `award`, `done`";

// Runs the tree path, prefixing parse failures with "parse: " so they cannot be mistaken for
// note_from_value errors.
std::string value_error(std::string_view text) {
  auto v = parse_json_value(text);
  if (!v.ok()) return "parse: " + v.error().message;
  auto r = note_from_value(std::move(*v));
  return r.ok() ? std::string("ok") : r.error().message;
}

// Returns a default Note when reading fails, so the test keeps going after recording the failure.
Note value_note(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = note_from_value(std::move(*v));
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message;
  return r.ok() ? *r : Note{};
}

// note_to_value appends to an array rather than returning a value, so this helper wraps it and
// prints the single element.
std::string value_text(const Note& n) {
  JsonValue arr = JsonValue::array();
  note_to_value(n, arr);
  EXPECT_EQ(arr.size(), 1u);
  return write_json_value(arr[0]);
}

TEST(Note, ExampleForms) {
  Note n;
  n.ts = 1700000000;
  n.from = "a";
  n.msg = "hi";
  EXPECT_EQ(note_to_json(n), R"({"ts":1700000000,"from":"a","msg":"hi"})");
  // Same note, but the tree writer sorts the names: from, msg, ts.
  EXPECT_EQ(value_text(n), R"({"from":"a","msg":"hi","ts":1700000000})");
}

TEST(Note, MinimalNoteReadsWithDefaults) {
  Note n = value_note(R"({"ts":5,"msg":"m"})");
  // Only ts and msg are required. id defaults to empty and kind to kNote, and neither default is
  // written back.
  EXPECT_EQ(n, (Note{5, {}, {}, "m", "", {}, NoteKind::kNote, {}, {}, {}, {}}));
  EXPECT_EQ(note_to_json(n), R"({"ts":5,"msg":"m"})");
  EXPECT_EQ(value_text(n), R"({"msg":"m","ts":5})");
  EXPECT_EQ(value_note(R"({"ts":5,"msg":"m","kind":"note"})"), n);
  // Null counts as absent for the optional members from, to, ok and cost, though id rejects null,
  // as ValueReadErrors shows.
  EXPECT_EQ(value_note(R"({"ts":5,"msg":"m","from":null,"to":null,"ok":null,"cost":null})"), n);
  // Unknown members are ignored, however deeply nested.
  EXPECT_EQ(value_note(R"({"ts":5,"msg":"m","extra":{"deep":[1,2]}})"), n);
}

TEST(Note, BidMemberOrder) {
  // Members follow aggregate order: ts, from, topic, msg, id, origin, kind, task, cost, to, ok.
  Note n{10, "ag", {}, "title", "id-1", "board-a", NoteKind::kBid, "t1", -5, {}, {}};
  EXPECT_EQ(note_to_json(n),
            R"({"ts":10,"from":"ag","msg":"title","id":"id-1","origin":"board-a","kind":"bid",)"
            R"("task":"t1","cost":-5})");
  EXPECT_EQ(value_text(n),
            R"({"cost":-5,"from":"ag","id":"id-1","kind":"bid","msg":"title","origin":"board-a",)"
            R"("task":"t1","ts":10})");
  // Both write paths must read back to the same note.
  EXPECT_EQ(value_note(value_text(n)), n);
  auto direct = read_json<Note>(note_to_json(n));
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(*direct, n);
}

TEST(Note, AllMembersInDeclarationOrder) {
  // A false ok and a zero cost are still written, because only absent optionals are left out.
  Note n{1, "f", "top", "m", "i", "o", NoteKind::kDone, "t", 0, "to", false};
  EXPECT_EQ(note_to_json(n),
            R"({"ts":1,"from":"f","topic":"top","msg":"m","id":"i","origin":"o","kind":"done",)"
            R"("task":"t","cost":0,"to":"to","ok":false})");
  EXPECT_EQ(value_text(n),
            R"({"cost":0,"from":"f","id":"i","kind":"done","msg":"m","ok":false,"origin":"o",)"
            R"("task":"t","to":"to","topic":"top","ts":1})");
}

// Tree-path errors carry no line or column, and kind words are case-sensitive. cost reads as i64,
// so 9223372036854775808, one past its maximum, is rejected, and 1.0 counts as a float rather than
// an integer. An array shorter than four elements names all eleven in the message, while one
// longer than eleven asks for fewer.
TEST(Note, ValueReadErrors) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"ts":1,"msg":"m","kind":"Bid"})", std::string("unknown variant `Bid`, ") + kKindList},
      {R"({"ts":1,"msg":"m","kind":null})", "invalid type: null, expected string or map"},
      {R"({"ts":1,"msg":"m","kind":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"ts":1,"msg":"m","kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"ts":1,"msg":"m","kind":{"bid":null,"done":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"ts":1,"msg":"m","kind":{"bid":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"ts":1,"msg":"m","id":null})", "invalid type: null, expected a string"},
      {R"({"ts":1,"msg":null})", "invalid type: null, expected a string"},
      {R"({"ts":-1,"msg":"m"})", "invalid value: integer `-1`, expected u64"},
      {R"({"ts":1.5,"msg":"m"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"ts":"1","msg":"m"})", "invalid type: string \"1\", expected u64"},
      {R"({"ts":1,"msg":"m","cost":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ts":1,"msg":"m","cost":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"ts":1,"msg":"m","ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"ts":1,"msg":"m","from":7})", "invalid type: integer `7`, expected a string"},
      {R"({"ts":1})", "missing field `msg`"},
      {R"({"msg":"m"})", "missing field `ts`"},
      {R"({})", "missing field `ts`"},
      {R"([1,null,null])", "invalid length 3, expected struct Note with 11 elements"},
      {R"([1,null,null,"m","i",null,"note",null,null,null,null,0])",
       "invalid length 12, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Note"},
      {R"(null)", "invalid type: null, expected struct Note"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

TEST(Note, ValueReads) {
  // The map form {"bid":null} selects the same kind as the word "bid".
  EXPECT_EQ(value_note(R"({"ts":1,"msg":"m","kind":{"bid":null}})").kind, NoteKind::kBid);
  EXPECT_EQ(value_note(R"({"ts":1,"msg":"m","cost":-5})").cost, -5);
  // Both range ends read: the i64 minimum for cost and the u64 maximum for ts.
  EXPECT_EQ(value_note(R"({"ts":1,"msg":"m","cost":-9223372036854775808})").cost, INT64_MIN);
  EXPECT_EQ(value_note(R"({"ts":18446744073709551615,"msg":"m"})").ts, UINT64_MAX);
  Note done = value_note(R"({"ts":1,"msg":"m","ok":false,"kind":"done"})");
  ASSERT_TRUE(done.ok.has_value());
  EXPECT_FALSE(*done.ok);
  // Kind done is written because it differs from the default, and the false ok follows it.
  EXPECT_EQ(note_to_json(done), R"({"ts":1,"msg":"m","kind":"done","ok":false})");
  // A repeated member of the parsed text: only the last reaches the reader.
  EXPECT_EQ(value_note(R"({"ts":1,"msg":"a","msg":"b"})").msg, "b");
  // Array forms: four elements at least, the rest default.
  EXPECT_EQ(value_note(R"([1,"f",null,"m"])"),
            (Note{1, "f", {}, "m", "", {}, NoteKind::kNote, {}, {}, {}, {}}));
  // A full eleven-element array fills every member by position, and null elements stay absent.
  EXPECT_EQ(value_note(R"([1,null,"t","m","i","o","award","k",3,"to",true])"),
            (Note{1, {}, "t", "m", "i", "o", NoteKind::kAward, "k", 3, "to", true}));
}

// Text reads report positions. In the over-long array,
// `[1,null,null,"m","i",null,"note",null,null,null,null,` takes 53 characters, so the twelfth
// element 0 sits at column 54 and is reported as trailing characters.
TEST(Note, TextReadErrors) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"ts":1,"msg":"m","msg":"n"})", "duplicate field `msg` at line 1 column 23"},
      {R"({"ts":1})", "missing field `msg` at line 1 column 8"},
      {R"({"ts":1,"msg":"m","kind":"Bid"})",
       std::string("unknown variant `Bid`, ") + kKindList + " at line 1 column 30"},
      {R"([1,null,null])", "invalid length 3, expected struct Note with 11 elements at line 1 column 13"},
      {R"([1,null,null,"m","i",null,"note",null,null,null,null,0])", "trailing characters at line 1 column 54"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Note>(c.text);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message, c.error) << c.text;
  }
}

TEST(Note, FieldIds) {
  struct Case {
    const char* name;
    NoteField id;
  } cases[] = {
      {"ts", NoteField::kTs},       {"from", NoteField::kFrom},   {"topic", NoteField::kTopic},
      {"msg", NoteField::kMsg},     {"id", NoteField::kId},       {"origin", NoteField::kOrigin},
      {"kind", NoteField::kKind},   {"task", NoteField::kTask},   {"cost", NoteField::kCost},
      {"to", NoteField::kTo},       {"ok", NoteField::kOk},       {"Ts", NoteField::kOther},
      {"", NoteField::kOther},      {"message", NoteField::kOther},
  };
  // Matching is exact and case-sensitive, and anything else, including the empty name, maps to
  // kOther.
  for (const auto& c : cases) EXPECT_EQ(note_field_id(c.name), c.id) << c.name;
}

TEST(Note, KindWords) {
  struct Case {
    const char* word;
    std::optional<NoteKind> kind;
  } cases[] = {
      {"note", NoteKind::kNote}, {"announce", NoteKind::kAnnounce}, {"bid", NoteKind::kBid},
      {"award", NoteKind::kAward}, {"done", NoteKind::kDone}, {"Note", std::nullopt},
      {"", std::nullopt}, {"bids", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unknown words fail with the same message the readers use, without any position.
    auto r = note_kind_variant_id(c.word);
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << c.word;
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r.ok()) << c.word;
      EXPECT_EQ(r.error().message, std::string("unknown variant `") + c.word + "`, " + kKindList);
    }
  }
}

TEST(Note, KindFromText) {
  struct Case {
    const char* text;
    std::string result;  // the word read, or the error
  } cases[] = {
      {R"( "award")", "award"},
      {R"({"bid":null})", "bid"},
      {R"( { "done" : null } )", "done"},
      {R"("Done")", std::string("unknown variant `Done`, ") + kKindList + " at line 1 column 6"},
      {R"({"bid":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"bid":null,"x":null})", "expected value at line 1 column 11"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"(3)", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // A map must hold exactly one known key whose value is null. A second key is rejected right
  // after the first value ends, at column 11, and empty input reports column 0.
  for (const auto& c : cases) {
    JsonReader r(c.text);
    NoteKind k{};
    std::string got;
    if (note_kind_from_json(r, k) && r.finish()) {
      // The enum's integer value indexes the words table, so the table order must match the enum.
      got = JsonEnumWords<NoteKind>::words[static_cast<int>(k)].word;
    } else {
      got = r.error().text();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(Note, MakeNote) {
  using namespace std::chrono;
  // Seconds are truncated: 999 ms past 1700000000 still gives ts 1700000000, and the id stays
  // empty.
  Note n = make_note(NoteKind::kAnnounce, "me", "task title",
                     system_clock::time_point(seconds(1700000000) + milliseconds(999)));
  EXPECT_EQ(n, (Note{1700000000, "me", {}, "task title", "", {}, NoteKind::kAnnounce, {}, {}, {}, {}}));
  // A time before the epoch gives ts 0 rather than wrapping around.
  EXPECT_EQ(make_note(NoteKind::kNote, {}, "x", system_clock::time_point(seconds(-5))).ts, 0u);
}

}  // namespace
}  // namespace quorvane::model
