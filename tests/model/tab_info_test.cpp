/*
 * Tests TabInfo, a six-field tab summary made of id, name and four optionals, against text and
 * tree input. read_json parses text in object or positional array form, skips unknown keys and
 * reports errors with line and column. read_json_tree reads an already parsed value: there
 * repeated keys keep the last value, errors carry no position, and an overlong array reports its
 * length. Writing produces field order with nulls for unset optionals, to_json_tree sorts keys,
 * and to_ordered_json_tree keeps field order.
 */
#include "model/tab_info.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::model {
namespace {

// Returns "ok" or the positioned error from reading text directly.
std::string read_error(std::string_view text) {
  auto r = read_json<TabInfo>(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// The "parse: " prefix separates failures of parse_json_value from errors of the tree read that
// follows.
std::string tree_error(std::string_view text) {
  auto v = parse_json_value(text);
  if (!v.ok()) return "parse: " + v.error().message;
  auto r = read_json_tree<TabInfo>(*v);
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(TabInfo, ExtraKeysAreDropped) {
  auto r = read_json<TabInfo>(R"({"id":"a","name":"b","extra":[1,{"x":null}]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->name, "b");
  EXPECT_FALSE(r->agent_state);
  EXPECT_FALSE(r->output_crc);
}

// Extra keys with nested values are skipped; output_crc 4294967295 is the largest u32 and fits.
TEST(TabInfo, FullDaemonFormReadsSixFields) {
  auto r = read_json<TabInfo>(R"({
    "index": 0, "id": "3f2a", "name": "Terminal 1", "cwd": "/home/u",
    "preview": ["$ ls", "a b"], "meters": {"cpu": 0.25, "mem": 1e9, "net": [1, 2]},
    "agent_state": "thinking", "agent_kind": "claude", "agent_session_id": "s-1",
    "output_crc": 4294967295, "tokens": {"input": 1, "output": 2}, "dns": []
  })");
  ASSERT_TRUE(r.ok()) << r.error().message;
  TabInfo want{"3f2a", "Terminal 1", "thinking", "claude", "s-1", 4294967295u};
  EXPECT_EQ(*r, want);
}

// Scalar errors point at the value's last character; for example, output_crc -1 starts after the
// 34-character prefix and ends at column 36. Syntax errors point at the offending character, such
// as the x in column 22.
TEST(TabInfo, ObjectFormErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"a","id":"b","name":"c"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id" : "b","name":"c"})", "duplicate field `id` at line 1 column 15"},
      {R"({"name":"c"})", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"(5)", "invalid type: integer `5`, expected struct TabInfo at line 1 column 1"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct TabInfo at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct TabInfo at line 1 column 4"},
      {R"({"id":null,"name":"b"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","name":"b","output_crc":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"id":"a","name":"b","output_crc":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
      {R"({"id":"a","name":"b","output_crc":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"id":"a","name":"b","output_crc":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 37"},
      {R"({"id":"a","name":"b","output_crc":"7"})",
       "invalid type: string \"7\", expected u32 at line 1 column 37"},
      {R"({"id":"a","name":"b","output_crc":[7]})",
       "invalid type: sequence, expected u32 at line 1 column 34"},
      {R"({"id":"a","name":"b"}x)", "trailing characters at line 1 column 22"},
      {R"({"id":"a","name":"b","x":[1,]})", "trailing comma at line 1 column 29"},
      {R"({"id":"a","name":"b","x":tru})", "expected ident at line 1 column 29"},
      {"{\"id\":\"a\",\n\"name\":7}", "invalid type: integer `7`, expected a string at line 2 column 8"},
  };
  // Whole messages are compared, so a change in any position or wording fails here.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// An explicit null for an optional reads as absent, just like an omitted member.
TEST(TabInfo, NullOptionalIsAbsent) {
  auto r = read_json<TabInfo>(R"({"id":"a","name":"b","agent_state":null,"output_crc":null})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->agent_state);
  EXPECT_FALSE(r->agent_kind);
  EXPECT_FALSE(r->output_crc);
}

// Whitespace after the document is accepted; any other character gives "trailing characters".
TEST(TabInfo, WhiteSpaceAfterDocumentReads) {
  EXPECT_EQ(read_error("{\"id\":\"a\",\"name\":\"b\"} \n\t\r "), "ok");
}

// The array form needs id and name and takes at most six positions in field order; a seventh
// element fails at its own column, 27.
TEST(TabInfo, ArrayForm) {
  auto r = read_json<TabInfo>(R"(["a","b"])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (TabInfo{"a", "b", {}, {}, {}, {}}));
  auto full = read_json<TabInfo>(R"(["a","b","waiting",null,"s",7])");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(*full, (TabInfo{"a", "b", "waiting", {}, "s", 7u}));

  EXPECT_EQ(read_error(R"(["a"])"),
            "invalid length 1, expected struct TabInfo with 6 elements at line 1 column 5");
  EXPECT_EQ(read_error(R"([])"),
            "invalid length 0, expected struct TabInfo with 6 elements at line 1 column 2");
  EXPECT_EQ(read_error(R"(["a","b",null,null,null,1,2])"), "trailing characters at line 1 column 27");
  EXPECT_EQ(read_error(R"(["a","b",null,null,null,1,])"), "trailing comma at line 1 column 27");
  EXPECT_EQ(read_error(R"(["a","b",])"), "trailing comma at line 1 column 10");
  // Text that ends inside an array reports EOF at the last column that was read.
  EXPECT_EQ(read_error(R"(["a","b")"), "EOF while parsing a list at line 1 column 8");
}

// The tree read sees the parsed value in which "id" was already overwritten, so the duplicate is
// accepted and "b" wins.
TEST(TabInfo, TreeForm) {
  EXPECT_EQ(tree_error(R"({"id":"a","id":"b","name":"c"})"), "ok");
  auto v = parse_json_value(R"({"id":"a","id":"b","name":"c"})");
  EXPECT_EQ(read_json_tree<TabInfo>(*v)->id, "b");
  EXPECT_EQ(tree_error(R"({"name":"c"})"), "missing field `id`");
  EXPECT_EQ(tree_error(R"(["a"])"), "invalid length 1, expected struct TabInfo with 6 elements");
  // Without a text position, an overlong array is reported by its length instead of as trailing
  // characters.
  EXPECT_EQ(tree_error(R"(["a","b",null,null,null,1,2])"),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(tree_error(R"(5)"), "invalid type: integer `5`, expected struct TabInfo");
  EXPECT_EQ(tree_error(R"({"id":"a","name":"b","output_crc":-1})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(tree_error(R"({"id":null,"name":"b"})"), "invalid type: null, expected a string");
  EXPECT_EQ(tree_error(R"(["a","b"])"), "ok");
}

// The record is level one, so 126 brackets give 127 levels, which read. The 128th level fails at
// column 152, which is the 25-character prefix plus 127 brackets, that is the bracket that goes
// past the limit.
TEST(TabInfo, SkippedMemberCountsTowardsNestingLimit) {
  // The record itself is the first level.
  std::string ok = R"({"id":"a","name":"b","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(read_error(ok), "ok");
  std::string deep = R"({"id":"a","name":"b","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 152");
}

// Unlike TabState, TabInfo writes unset optionals as null. to_json_tree sorts keys alphabetically,
// while the ordered tree reproduces write_json's field order.
TEST(TabInfo, Writing) {
  TabInfo t{"a", "b", "waiting", {}, {}, 7u};
  EXPECT_EQ(write_json(t), R"({"id":"a","name":"b","agent_state":"waiting","agent_kind":null,)"
                           R"("agent_session_id":null,"output_crc":7})");
  EXPECT_EQ(write_json(to_json_tree(t)),
            R"({"agent_kind":null,"agent_session_id":null,"agent_state":"waiting","id":"a",)"
            R"("name":"b","output_crc":7})");
  EXPECT_EQ(write_json_value(to_ordered_json_tree(t)), write_json(t));
  // Pretty output must read back to an equal value.
  auto back = read_json<TabInfo>(write_json(t, JsonStyle::kPretty));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

// A list may mix the object and array forms; errors inside a list keep their text position.
TEST(TabInfo, ListOfTabs) {
  auto r = read_json<std::vector<TabInfo>>(R"([{"id":"a","name":"b"},["c","d"]])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].name, "d");
  EXPECT_EQ(read_json<std::vector<TabInfo>>(R"([{"id":"a"}])").error().message,
            "missing field `name` at line 1 column 11");
}

}  // namespace
}  // namespace quorvane::model
