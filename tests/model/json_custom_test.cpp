// Custom codecs, generated defaults, never-written fields, and stream reading
// of mutated documents (same result as whole-text reading, no crash).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model/json_record.h"
#include "model/tab_info.h"
#include "chunk_source.h"

namespace quorvane::model {
namespace {

// Keeps the string "f1" as 67 and any unsigned integer below 256 as itself, and drops every other
// element. The match is case-sensitive, so ["f1","F1",300,49,-1,2.5,null,[1],{}] gives {67,49}.
std::vector<std::uint8_t> map_codes(const std::vector<JsonValue>& raw) {
  std::vector<std::uint8_t> out;
  for (const auto& v : raw) {
    if (v.is_string() && v.get_ref<const std::string&>() == "f1") out.push_back(67);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() < 256) out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  return out;
}

// Reads codes through the generic JsonValue list codec, so a non-list still fails with the usual
// sequence error, and then maps the elements. Stream and tree reading share map_codes and so
// agree. Writing emits the bytes as plain numbers; these are all below 256 and read back
// unchanged.
struct CodesCodec {
  using Raw = JsonCodec<std::vector<JsonValue>>;
  static bool read(JsonReader& r, std::vector<std::uint8_t>& out) {
    std::vector<JsonValue> raw;
    if (!Raw::read(r, raw)) return false;
    out = map_codes(raw);
    return true;
  }
  static bool read_tree(const JsonValue& v, std::vector<std::uint8_t>& out, std::string& error) {
    std::vector<JsonValue> raw;
    if (!Raw::read_tree(v, raw, error)) return false;
    out = map_codes(raw);
    return true;
  }
  template <class W>
  static void write(W& w, const std::vector<std::uint8_t>& v) {
    JsonCodec<std::vector<std::uint8_t>>::write(w, v);
  }
};

// Shared across the whole test binary. Each generated id takes the next value, so ids differ
// within one run.
int g_counter = 0;

struct Custom {
  std::string id;
  std::string name;
  std::vector<std::uint8_t> codes;
  bool windowed = false;
  static const JsonRecordSpec<Custom>& json_spec() {
    static const JsonRecordSpec<Custom> spec(
        "Custom",
        defaulted_field("id", &Custom::id).default_with([] { return "gen-" + std::to_string(++g_counter); }),
        required_field("name", &Custom::name),
        defaulted_field<CodesCodec>("codes", &Custom::codes).omit_when_empty(),
        defaulted_field("windowed", &Custom::windowed).never_written());
    return spec;
  }
};

TEST(JsonCustom, CustomCodecAndGeneratedDefault) {
  auto r = read_json<Custom>(R"({"name":"n","codes":["f1","F1",300,49,-1,2.5,null,[1],{}],"windowed":true})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->codes, (std::vector<std::uint8_t>{67, 49}));
  EXPECT_TRUE(r->windowed);
  EXPECT_EQ(r->id.rfind("gen-", 0), 0u);
  EXPECT_EQ(write_json(*r, JsonStyle::kPretty),
            "{\n  \"id\": \"" + r->id + "\",\n  \"name\": \"n\",\n  \"codes\": [\n    67,\n    49\n  ]\n}");
  EXPECT_EQ(read_json<Custom>(R"({"name":"n","codes":null})").error().message,
            "invalid type: null, expected a sequence at line 1 column 24");
  EXPECT_EQ(read_json<Custom>(R"({"name":"n","codes":"f1"})").error().message,
            "invalid type: string \"f1\", expected a sequence at line 1 column 24");
  // An empty array counts id, which has a default, before the missing required name, which gives
  // length 1.
  EXPECT_EQ(read_json<Custom>("[]").error().message,
            "invalid length 1, expected struct Custom with 4 elements at line 1 column 2");
  auto tree = read_json_tree<Custom>(*parse_json_value(R"({"name":"x","codes":[5]})"));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->codes, std::vector<std::uint8_t>{5});
  EXPECT_FALSE(tree->id.empty());
}

struct TabList {
  std::vector<TabInfo> tabs;
  static const JsonRecordSpec<TabList>& json_spec() {
    static const JsonRecordSpec<TabList> spec("TabList", required_field("tabs", &TabList::tabs));
    return spec;
  }
};

template <class T>
std::string outcome(const lib::Result<T>& r) {
  // Writing a successful value back out lets two results be compared as text, values included.
  return r.ok() ? write_json(*r) : "error: " + r.error().message;
}

TEST(JsonCustom, MutatedDocumentsStreamLikeWholeText) {
  const std::string base =
      "{\"host\":\"h\",\"tabs\":[{\"id\":\"a\\u00e9\",\"name\":\"b\",\"cwd\":\"/x\",\"meters\":[1.5,-2,1e3,"
      "{\"k\":[true,false,null]}],\"output_crc\":12},[\"c\",\"d\",null,\"k\",\"s\",4294967295]],\n"
      "\"power\":{\"w\":0.25}}";
  // The unmutated text must read without error, so the mutations start from a valid document.
  ASSERT_EQ(outcome(read_json<TabList>(base)).rfind("error", 0), std::string::npos);
  // The seed is fixed, so a failing text reproduces on every run.
  std::mt19937 rng(12345);
  // Structural bytes, digits, letters of the literals, whitespace, a control byte and bytes at or
  // above 0x80.
  const std::string alphabet = "{}[],:\"\\u0123456789.eE+-tfnalrsx \n\x01\xc3\xa9";
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size, which lets an insert append; erase and replace skip that position.
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    const std::string whole_rec = outcome(read_json<TabList>(text));
    const std::string whole_tree = outcome(parse_json_value(text));
    // Each mutated text, valid or not, must give the same written value or the same error at steps
    // 1 and 5 as whole-text reading. This holds both for the record and for a free tree.
    for (std::size_t step : {1, 5}) {
      testing::ChunkSource a(text, step);
      EXPECT_EQ(outcome(read_json_stream<TabList>(a)), whole_rec) << text;
      testing::ChunkSource b(text, step);
      EXPECT_EQ(outcome(read_json_stream<JsonValue>(b)), whole_tree) << text;
    }
  }
}

}  // namespace
}  // namespace quorvane::model
