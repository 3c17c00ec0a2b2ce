// The record mechanism with every value kind and presence class.
#include "model/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/utf8.h"

namespace quorvane::model {

// These enums are read and written through the JsonEnumWords tables below.
enum class Preset { kClaudeCode, kCloudflare };
enum class Word5 { kNote, kAnnounce, kBid, kAward, kDone };

template <>
struct JsonEnumWords<Preset> {
  // The table order sets the order of the alternatives in unknown-variant messages: two words read
  // "a or b", and more read "one of" with a list.
  static constexpr std::array<JsonEnumWord<Preset>, 2> words{
      {{Preset::kClaudeCode, "claude-code"}, {Preset::kCloudflare, "cloudflare"}}};
};
template <>
struct JsonEnumWords<Word5> {
  static constexpr std::array<JsonEnumWord<Word5>, 5> words{{{Word5::kNote, "note"},
                                                             {Word5::kAnnounce, "announce"},
                                                             {Word5::kBid, "bid"},
                                                             {Word5::kAward, "award"},
                                                             {Word5::kDone, "done"}}};
};

namespace {

struct Sched {
  std::string rule;
  std::string tz;
  static const JsonRecordSpec<Sched>& json_spec() {
    // A nested record with two required strings; its array form has exactly two elements.
    static const JsonRecordSpec<Sched> spec("Sched", required_field("rule", &Sched::rule),
                                            required_field("tz", &Sched::tz));
    return spec;
  }
};

struct Sample {
  std::uint32_t minutes = 0;
  // Starts at 30, so a default-constructed Sample matches the default given in its spec, and
  // writing omits it.
  std::uint32_t cooldown = 30;
  std::vector<std::string> sources;
  std::optional<std::string> lang;
  bool flag = false;
  std::map<std::string, std::string> env;
  std::vector<Preset> presets;
  std::optional<float> font_size;
  std::optional<Sched> schedule;
  std::uint64_t active = 0;
  std::optional<bool> clear;
  std::vector<JsonValue> raw;

  static const JsonRecordSpec<Sample>& json_spec() {
    // Every field has a default or is optional, so {} reads and writes back as {}. left_off keeps
    // an absent optional unset, and omit_when_empty leaves an unset optional out of the written
    // text. active uses the usize codec, whose messages name usize.
    static const JsonRecordSpec<Sample> spec(
        "Sample",
        defaulted_field("minutes", &Sample::minutes).omit_when_default(),
        defaulted_field("cooldown", &Sample::cooldown, 30u).omit_when_default(),
        defaulted_field("sources", &Sample::sources).omit_when_empty(),
        optional_field("lang", &Sample::lang).left_off().omit_when_empty(),
        defaulted_field("flag", &Sample::flag).omit_when_default(),
        defaulted_field("env", &Sample::env).omit_when_empty(),
        defaulted_field("presets", &Sample::presets).omit_when_empty(),
        optional_field("font_size", &Sample::font_size).left_off().omit_when_empty(),
        optional_field("schedule", &Sample::schedule).left_off().omit_when_empty(),
        defaulted_field<JsonUsizeCodec>("active", &Sample::active).omit_when_default(),
        optional_field("clear", &Sample::clear).left_off().omit_when_empty(),
        defaulted_field("raw", &Sample::raw).omit_when_empty());
    return spec;
  }
};

// A record whose array form has required elements after a defaulted one.
struct Endpoint {
  std::string id;
  std::string relay;
  std::string cert;
  bool autoconnect = false;
  std::vector<std::string> list;
  static const JsonRecordSpec<Endpoint>& json_spec() {
    // relay is defaulted between the required id and cert; the array-form tests rely on this to
    // count the elements before a missing one.
    static const JsonRecordSpec<Endpoint> spec(
        "Endpoint", required_field("id", &Endpoint::id),
        defaulted_field("relay", &Endpoint::relay).omit_when_empty(),
        required_field("cert", &Endpoint::cert), defaulted_field("autoconnect", &Endpoint::autoconnect),
        required_field("list", &Endpoint::list));
    return spec;
  }
};

template <class T>
std::string err(std::string_view text) {
  // Reads from text and reduces the result to "ok" or the message with its position.
  auto r = read_json<T>(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

template <class T>
std::string tree_err(std::string_view text) {
  auto v = parse_json_value(text);
  if (!v.ok()) return "parse: " + v.error().message;
  auto r = read_json_tree<T>(*v);
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(JsonRecord, DefaultsReadAndAreOmitted) {
  auto r = read_json<Sample>("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cooldown, 30u);
  EXPECT_EQ(write_json(*r), "{}");
  EXPECT_EQ(write_json(*r, JsonStyle::kPretty), "{}");
  // An explicit 0 differs from cooldown's default of 30 and is written, while an explicit 30 is
  // dropped.
  auto zero = read_json<Sample>(R"({"cooldown":0})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(write_json(*zero), R"({"cooldown":0})");
  EXPECT_EQ(write_json(*read_json<Sample>(R"({"cooldown":30})")), "{}");
}

TEST(JsonRecord, PrettyLayout) {
  Sample s;
  s.minutes = 5;
  s.sources = {"a", "b"};
  // env is a std::map, so its keys are written in byte order, A before b, whatever the insertion
  // order.
  s.env = {{"b", "2"}, {"A", "1"}};
  s.schedule = Sched{"Mo-Fr 09:00-17:00", "Europe/Berlin"};
  s.raw = {JsonValue::object(), JsonValue::array(), JsonValue{{"k", {1, nullptr}}}};
  EXPECT_EQ(write_json(s, JsonStyle::kPretty),
            "{\n"
            "  \"minutes\": 5,\n"
            "  \"sources\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"env\": {\n"
            "    \"A\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"schedule\": {\n"
            "    \"rule\": \"Mo-Fr 09:00-17:00\",\n"
            "    \"tz\": \"Europe/Berlin\"\n"
            "  },\n"
            "  \"raw\": [\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"k\": [\n"
            "        1,\n"
            "        null\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_json(s),
            R"({"minutes":5,"sources":["a","b"],"env":{"A":"1","b":"2"},)"
            R"("schedule":{"rule":"Mo-Fr 09:00-17:00","tz":"Europe/Berlin"},"raw":[{},[],{"k":[1,null]}]})");
}

TEST(JsonRecord, EmptyListWrittenOnKeyLine) {
  // relay is empty and omitted. autoconnect has no omit flag and is written as false, and the
  // empty list stays on its key's line as [].
  Endpoint e{"x", "", "", false, {}};
  EXPECT_EQ(write_json(e, JsonStyle::kPretty),
            "{\n  \"id\": \"x\",\n  \"cert\": \"\",\n  \"autoconnect\": false,\n  \"list\": []\n}");
  EXPECT_EQ(write_json(e), R"({"id":"x","cert":"","autoconnect":false,"list":[]})");
}

TEST(JsonRecord, FloatFields) {
  // The integer 14 reads into the f32 field and is written back as 14.0.
  auto r = read_json<Sample>(R"({"font_size":14})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(write_json(*r), R"({"font_size":14.0})");
  r = read_json<Sample>(R"({"font_size":0.1})");
  EXPECT_EQ(write_json(*r), R"({"font_size":0.1})");
  // 1e40 is beyond f32 range and reads as infinity rather than as an error. It is written as null,
  // and that null reads back as an unset optional.
  r = read_json<Sample>(R"({"font_size":1e40})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isinf(*r->font_size));
  EXPECT_EQ(write_json(*r), R"({"font_size":null})");
  EXPECT_FALSE(read_json<Sample>(write_json(*r))->font_size);
  EXPECT_EQ(err<Sample>(R"({"font_size":"x"})"),
            "invalid type: string \"x\", expected f32 at line 1 column 16");
}

TEST(JsonRecord, NullRules) {
  // null is accepted only by the optional fields; defaulted ones reject it with their type's
  // message. A repeated lang counts as a duplicate even when the first value was null:
  // {"lang":null,"lang" is 19 bytes.
  EXPECT_EQ(err<Sample>(R"({"lang":null,"clear":null,"schedule":null})"), "ok");
  EXPECT_EQ(err<Sample>(R"({"flag":null})"), "invalid type: null, expected a boolean at line 1 column 12");
  EXPECT_EQ(err<Sample>(R"({"sources":null})"),
            "invalid type: null, expected a sequence at line 1 column 15");
  EXPECT_EQ(err<Sample>(R"({"sources":{}})"), "invalid type: map, expected a sequence at line 1 column 11");
  EXPECT_EQ(err<Sample>(R"({"env":null})"), "invalid type: null, expected a map at line 1 column 11");
  EXPECT_EQ(err<Sample>(R"({"lang":null,"lang":"x"})"), "duplicate field `lang` at line 1 column 19");
  EXPECT_EQ(err<Sample>(R"({"env":{"a":null}})"), "invalid type: null, expected a string at line 1 column 16");
}

TEST(JsonRecord, ClearWrittenAsFalse) {
  auto r = read_json<Sample>(R"({"clear":false,"flag":false})");
  ASSERT_TRUE(r.ok());
  // The optional clear holds false and is written, while flag false equals its default and is
  // omitted.
  EXPECT_EQ(write_json(*r), R"({"clear":false})");
}

TEST(JsonRecord, MapKeepsLaterDuplicate) {
  // Map keys keep the later duplicate rather than failing, unlike record fields.
  auto r = read_json<Sample>(R"({"env":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->env.at("b"), "3");
  EXPECT_EQ(write_json(*r), R"({"env":{"a":"2","b":"3"}})");
}

TEST(JsonRecord, IntegerWords) {
  // -0 parses as a float, so u32 rejects it by type with the text -0.0. One past the u64 maximum
  // likewise arrives as a float, while the u64 maximum itself fits the usize codec.
  EXPECT_EQ(err<Sample>(R"({"active":-1})"), "invalid value: integer `-1`, expected usize at line 1 column 12");
  EXPECT_EQ(err<Sample>(R"({"minutes":-0})"),
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 13");
  EXPECT_EQ(err<Sample>(R"({"active":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 30");
  EXPECT_EQ(err<Sample>(R"({"active":18446744073709551615})"), "ok");
  EXPECT_EQ(err<Sample>(R"({"minutes":true})"), "invalid type: boolean `true`, expected u32 at line 1 column 15");
  EXPECT_EQ(err<Sample>(R"({"minutes":)"), "EOF while parsing a value at line 1 column 11");
}

TEST(JsonRecord, EnumWords) {
  // A variant reads as a bare string or as a single-key object whose value is null, and it is
  // written back as a bare string. Matching is exact and case-sensitive.
  auto r = read_json<Sample>(R"({"presets":["cloudflare",{"claude-code":null},"cloudflare"]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->presets, (std::vector<Preset>{Preset::kCloudflare, Preset::kClaudeCode, Preset::kCloudflare}));
  EXPECT_EQ(write_json(*r), R"({"presets":["cloudflare","claude-code","cloudflare"]})");

  EXPECT_EQ(err<Sample>(R"({"presets":["claude-cod"]})"),
            "unknown variant `claude-cod`, expected `claude-code` or `cloudflare` at line 1 column 24");
  EXPECT_EQ(err<Sample>(R"({"presets":["Cloudflare"]})"),
            "unknown variant `Cloudflare`, expected `claude-code` or `cloudflare` at line 1 column 24");
  // Numbers, null, an empty object, a non-null variant value and an extra key are all refused. The
  // non-string key gets its own variant-identifier message.
  EXPECT_EQ(err<Sample>(R"({"presets":[5]})"), "expected value at line 1 column 13");
  EXPECT_EQ(err<Sample>(R"({"presets":[null]})"), "expected value at line 1 column 13");
  EXPECT_EQ(err<Sample>(R"({"presets":[{}]})"), "expected value at line 1 column 14");
  EXPECT_EQ(err<Sample>(R"({"presets":[{"cloudflare":1}]})"),
            "invalid type: integer `1`, expected unit at line 1 column 27");
  EXPECT_EQ(err<Sample>(R"({"presets":[{"cloudflare":null,"x":null}]})"), "expected value at line 1 column 30");
  EXPECT_EQ(err<Sample>(R"({"presets":[{5:null}]})"),
            "invalid type: integer `5`, expected variant identifier at line 1 column 14");

  EXPECT_EQ(read_json<Word5>(R"("nope")").error().message,
            "unknown variant `nope`, expected one of `note`, `announce`, `bid`, `award`, `done` at line 1 column 6");
  EXPECT_EQ(*read_json<Word5>(R"({"bid":null})"), Word5::kBid);

  // Tree reading gives its own messages: an object must have exactly one key, other types are told
  // to be a string or a map, and none carry a position.
  EXPECT_EQ(tree_err<Word5>(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_err<Word5>(R"({"bid":null,"done":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree_err<Word5>(R"(5)"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(tree_err<Word5>(R"("x")"),
            "unknown variant `x`, expected one of `note`, `announce`, `bid`, `award`, `done`");
  EXPECT_EQ(tree_err<Word5>(R"({"done":null})"), "ok");
}

TEST(JsonRecord, NestedRecord) {
  // The missing tz is reported at the nested object's closing brace, the 24th byte.
  EXPECT_EQ(err<Sample>(R"({"schedule":{"rule":"x"}})"), "missing field `tz` at line 1 column 24");
  EXPECT_EQ(err<Sample>(R"({"schedule":["x"]})"),
            "invalid length 1, expected struct Sched with 2 elements at line 1 column 17");
  EXPECT_EQ(err<Sample>(R"({"schedule":7})"), "invalid type: integer `7`, expected struct Sched at line 1 column 13");
  auto r = read_json<Sample>(R"({"schedule":["r","z"]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->schedule->tz, "z");
}

TEST(JsonRecord, ArrayFormWithoutLengthText) {
  // Sample has no required field, so its length_text is empty and a shorter array is accepted;
  // Endpoint's text counts all five fields.
  EXPECT_EQ(Sample::json_spec().length_text(), "");
  EXPECT_EQ(Endpoint::json_spec().length_text(), "struct Endpoint with 5 elements");
  EXPECT_EQ(Sched::json_spec().expecting(), "struct Sched");
  // [5,0,["s"]] fills the first three fields in declaration order and leaves the rest at their
  // defaults.
  auto r = read_json<Sample>(R"([5,0,["s"]])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->minutes, 5u);
  EXPECT_EQ(r->cooldown, 0u);
  EXPECT_EQ(r->sources.size(), 1u);
  EXPECT_FALSE(r->lang);
  // Twelve elements fill every field, so a thirteenth is trailing characters at column 46, its own
  // first byte.
  EXPECT_EQ(err<Sample>("[0,0,[],null,false,{},[],null,null,0,null,[],1]"), "trailing characters at line 1 column 46");
  EXPECT_EQ(err<Sample>("[0,0,[],null,false,{},[],null,null,0,null,[]]"), "ok");
}

TEST(JsonRecord, ArrayFormCountsFieldsBeforeTheMissingOne) {
  // The count includes defaulted fields before the first missing required one. ["a"] has id and
  // relay's default, and cert is missing, giving 2. ["a","r","c"] adds autoconnect's default and
  // misses list, giving 4.
  EXPECT_EQ(err<Endpoint>(R"(["a"])"), "invalid length 2, expected struct Endpoint with 5 elements at line 1 column 5");
  EXPECT_EQ(err<Endpoint>(R"(["a","r","c"])"),
            "invalid length 4, expected struct Endpoint with 5 elements at line 1 column 13");
  EXPECT_EQ(tree_err<Endpoint>(R"(["a"])"), "invalid length 2, expected struct Endpoint with 5 elements");
  auto r = read_json<Endpoint>(R"(["a","r","c",true,["x"]])");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->autoconnect);
}

TEST(JsonRecord, TreeRoundTrip) {
  Sample s;
  s.lang = "de";
  s.font_size = 16.0f;
  s.presets = {Preset::kClaudeCode};
  s.env = {{"Z", "1"}, {"a", "2"}};
  s.cooldown = 7;
  JsonValue tree = to_json_tree(s);
  // The plain tree orders keys by bytes, while the ordered tree keeps spec order and so writes the
  // same text as write_json.
  EXPECT_EQ(write_json_value(tree),
            R"({"cooldown":7,"env":{"Z":"1","a":"2"},"font_size":16.0,"lang":"de","presets":["claude-code"]})");
  OrderedJsonValue ordered = to_ordered_json_tree(s);
  EXPECT_EQ(write_json_value(ordered), write_json(s));
  auto back = read_json_tree<Sample>(tree);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(write_json(*back), write_json(s));
}

TEST(JsonRecord, TreeErrorsHaveNoPosition) {
  // Tree reading checks the same ranges and types as text reading; 4294967296 is one past the u32
  // maximum.
  EXPECT_EQ(tree_err<Sample>(R"({"minutes":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(tree_err<Sample>(R"({"minutes":1.5})"), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(tree_err<Sample>(R"({"minutes":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(tree_err<Sample>(R"({"flag":"x"})"), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(tree_err<Sample>(R"({"sources":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(tree_err<Sample>(R"({"env":[]})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(tree_err<Sample>(R"({"schedule":{"tz":"x"}})"), "missing field `rule`");
}

TEST(JsonRecord, FreeFormObjectsInByteOrder) {
  JsonValue v = JsonValue::object();
  v["queued"] = "input";
  v["a"] = 1;
  v["Z"] = true;
  v["a"] = 2;
  // Assigning a key again replaces its value. Keys are written in byte order whatever the
  // insertion or input order, and blanks from the input are dropped.
  EXPECT_EQ(write_json_value(v), R"({"Z":true,"a":2,"queued":"input"})");
  EXPECT_EQ(write_json_value(*parse_json_value(R"( { "c" : { } , "b" : [ true , null ] , "a" : 1 } )")),
            R"({"a":1,"b":[true,null],"c":{}})");
  EXPECT_EQ(write_json_value(JsonValue::object(), JsonStyle::kPretty), "{}");
  EXPECT_EQ(write_json_value(JsonValue::array(), JsonStyle::kPretty), "[]");
}

// Escapes wherever they fall in the text (the writer scans eight bytes at a
// time), between long runs, next to bytes at and above 0x80, and the escape
// sequences of a colour text.
using namespace std::string_literals;
struct EscapeCase {
  std::string text;
  std::string json;
};
const EscapeCase kEscapeCases[] = {
    {"a\nb\tc\x01" "d\"e\\f/\xc3\xa9\x7f\b\f\r\x1f", "\"a\\nb\\tc\\u0001d\\\"e\\\\f/\xc3\xa9\x7f\\b\\f\\r\\u001f\""},
    {"", "\"\""},
    {"abcdefgh", "\"abcdefgh\""},
    {"abcdefghijklmnopq", "\"abcdefghijklmnopq\""},
    {"1234567\"89abcde\\", "\"1234567\\\"89abcde\\\\\""},
    {"\x1f\x1e\x1d\x1c\x1b\x1a\x19\x18\x17\x16\x15\x14\x13\x12\x11\x10\x0f\x0e\x0b\x07\x00"s,
     "\"\\u001f\\u001e\\u001d\\u001c\\u001b\\u001a\\u0019\\u0018\\u0017\\u0016\\u0015\\u0014\\u0013\\u0012\\u0011"
     "\\u0010\\u000f\\u000e\\u000b\\u0007\\u0000\""},
    {"\xff\xfe\x80 !#[]\x1f\x7f\xc0\x20\x21\x22\x23\x5b\x5c\x5d", "\"\xff\xfe\x80 !#[]\\u001f\x7f\xc0 !\\\"#[\\\\]\""},
    {"\x1b[38;2;1;22;255mX\x1b[0;1;48;5;200mY\x1b[39m\nnext",
     "\"\\u001b[38;2;1;22;255mX\\u001b[0;1;48;5;200mY\\u001b[39m\\nnext\""},
};

TEST(JsonRecord, StringEscaping) {
  for (const EscapeCase& c : kEscapeCases) {
    EXPECT_EQ(write_json(c.text), c.json);
    std::string appended = "[";
    // append_json_string adds to existing text and must produce the same quoted form as
    // write_json.
    append_json_string(appended, c.text);
    EXPECT_EQ(appended, "[" + c.json);
    // The reader takes UTF-8 only; the writer passes any byte through.
    if (lib::is_valid_utf8(c.text)) {
      EXPECT_EQ(*read_json<std::string>(c.json), c.text);
    }
  }
}

// A long text handed over in pieces is the same JSON string, byte for byte,
// wherever the pieces are cut (through an escape's text, between the bytes
// of one character).
TEST(JsonRecord, StringInPiecesIsTheSameString) {
  std::string text;
  std::string json = "\"";
  for (int i = 0; i < 40; ++i) {
    for (const EscapeCase& c : kEscapeCases) {
      text += c.text;
      // Each case's JSON is appended without its quotes, so json is the whole text escaped once
      // and quoted at its two ends.
      json += c.json.substr(1, c.json.size() - 2);
    }
  }
  json += "\"";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                  std::size_t{1000}, kJsonStringPiece}) {
    std::string joined;
    std::size_t pieces = 0;
    EXPECT_TRUE(json_string_pieces(text, [&](std::string_view p) {
      joined.append(p);
      ++pieces;
      return true;
    }, piece));
    EXPECT_EQ(joined, json) << "pieces of " << piece;
    // Each piece covers up to piece bytes of raw text, so the call count is the text size divided
    // by piece, rounded up. The joined pieces must equal the escaped text with its quotes.
    EXPECT_EQ(pieces, (text.size() + piece - 1) / piece) << "pieces of " << piece;
  }
  std::string empty;
  EXPECT_TRUE(json_string_pieces("", [&](std::string_view p) {
    empty.append(p);
    return true;
  }));
  // Empty text still produces the two quotes.
  EXPECT_EQ(empty, "\"\"");
  // A refused piece ends the pieces.
  int calls = 0;
  // The third call returns false. json_string_pieces then returns false and makes no further
  // calls.
  EXPECT_FALSE(json_string_pieces(text, [&](std::string_view) { return ++calls < 3; }, 8));
  EXPECT_EQ(calls, 3);
}

TEST(JsonRecord, NonFiniteDoubleWrittenAsNull) {
  std::vector<double> v{1.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
  // NaN and negative infinity become null both in write_json and through the tree.
  EXPECT_EQ(write_json(v), "[1.0,null,null]");
  EXPECT_EQ(write_json_value(to_json_tree(v)), "[1.0,null,null]");
}

}  // namespace
}  // namespace quorvane::model
