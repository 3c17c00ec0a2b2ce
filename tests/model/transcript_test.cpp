/*
 * Tests read_transcript_line, which parses one transcript line into a RawLine of type, optional
 * message and optional timestamp. Message content is either plain text or a list of blocks, and a
 * block may nest its own content, keep its input as a raw JSON value, and carry an is_error flag.
 * Any content that matches neither shape fails with the single message kRawContentNoVariant plus a
 * position, while syntax errors keep the reader's own messages. read_json_tree reads the same
 * structure from a parsed value without positions.
 */
#include "model/transcript.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::model {
namespace {

// Returns "ok" or the error text of one line.
std::string line_error(std::string_view text) {
  auto r = read_transcript_line(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// Records a failure and returns an empty RawLine, so the test goes on and fails on its later
// expectations instead of crashing.
RawLine line(std::string_view text) {
  auto r = read_transcript_line(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message;
  return r.ok() ? *r : RawLine{};
}

// Copied into a std::string so that cases can append " at line ..." with +.
const std::string kNoVariant(kRawContentNoVariant);

TEST(Transcript, TextContent) {
  RawLine l = line(R"({"type":"user","message":{"content":"hi"},"timestamp":"t"})");
  EXPECT_EQ(l.type, "user");
  ASSERT_TRUE(l.message);
  ASSERT_TRUE(l.message->content.is_text());
  EXPECT_EQ(l.message->content.text(), "hi");
  EXPECT_EQ(l.timestamp, "t");
}

TEST(Transcript, BlockContent) {
  RawLine l = line(
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a"},)"
      R"({"type":"tool_use","name":"shell","input":{"command":"ls"}}]}})");
  EXPECT_FALSE(l.timestamp);
  ASSERT_TRUE(l.message);
  ASSERT_FALSE(l.message->content.is_text());
  const auto& blocks = l.message->content.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "text");
  EXPECT_EQ(blocks[0].text, "a");
  EXPECT_EQ(blocks[1].type, "tool_use");
  EXPECT_EQ(blocks[1].name, "shell");
  ASSERT_TRUE(blocks[1].input);
  EXPECT_EQ(write_json_value(*blocks[1].input), R"({"command":"ls"})");
  EXPECT_FALSE(blocks[1].content);
}

// Block array positions are type, text, thinking, an unnamed one, input, content and is_error; six
// or eight entries fail, as the Errors test shows.
TEST(Transcript, ToolResultContents) {
  RawLine l = line(
      R"({"type":"user","message":{"content":[)"
      R"({"type":"tool_result","content":[{"type":"text","text":"out"}],"is_error":false},)"
      R"({"type":"tool_result","content":"plain","is_error":null},)"
      R"({"type":"tool_result","content":null,"input":null,"text":null},)"
      R"(["thinking",null,"hmm",null,{"a":1,"a":2},[["text","deep",null,null,null,null,null]],true])"
      R"(]}})");
  const auto& b = l.message->content.blocks();
  ASSERT_EQ(b.size(), 4u);
  ASSERT_TRUE(b[0].content);
  ASSERT_FALSE(b[0].content->is_text());
  EXPECT_EQ(b[0].content->blocks().at(0).text, "out");
  EXPECT_EQ(b[0].is_error, false);
  ASSERT_TRUE(b[1].content);
  EXPECT_EQ(b[1].content->text(), "plain");
  // A null is_error reads as absent, not false.
  EXPECT_FALSE(b[1].is_error);
  EXPECT_FALSE(b[2].content);
  EXPECT_FALSE(b[2].input);
  EXPECT_FALSE(b[2].text);
  EXPECT_EQ(b[3].type, "thinking");
  EXPECT_EQ(b[3].thinking, "hmm");
  // The tool input keeps the last of repeated keys, as any JSON value does.
  EXPECT_EQ(write_json_value(*b[3].input), R"({"a":2})");
  EXPECT_EQ(b[3].content->blocks().at(0).text, "deep");
  EXPECT_EQ(b[3].is_error, true);
}

TEST(Transcript, LinesWithoutMessage) {
  // Unknown keys such as "uuid" are ignored, and a null message or timestamp equals an omitted
  // one.
  EXPECT_EQ(line(R"({"type":"summary"})"), (RawLine{"summary", {}, {}}));
  EXPECT_EQ(line(R"({"type":"summary","message":null,"timestamp":null,"uuid":"x"})"),
            (RawLine{"summary", {}, {}}));
  // The array form is [type, message, timestamp], and a message array holds just its content.
  EXPECT_EQ(line(R"(["user",null,null])"), (RawLine{"user", {}, {}}));
  EXPECT_EQ(line(R"(["user",[[{"type":"x"}]],"t"])").message->content.blocks().at(0).type, "x");
}

TEST(Transcript, Errors) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"message":{"content":"x"}})", "missing field `type` at line 1 column 27"},
      {R"({"type":"user","message":{}})", "missing field `content` at line 1 column 27"},
      {R"({"type":"user","type":"user"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"user","message":{"content":"a","content":"b"}})",
       "duplicate field `content` at line 1 column 49"},
      {R"({"type":"user","message":{"content":5}})", kNoVariant + " at line 1 column 37"},
      {R"({"type":"user","message":{"content":null}})", kNoVariant + " at line 1 column 40"},
      {R"({"type":"user","message":{"content":{"type":"text"}}})", kNoVariant + " at line 1 column 51"},
      {R"({"type":"user","message":{"content":[{"text":"no type"}]}})", kNoVariant + " at line 1 column 56"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"yes"}]}})",
       kNoVariant + " at line 1 column 77"},
      {R"({"type":"user","message":{"content":[{"type":"text","type":"text"}]}})",
       kNoVariant + " at line 1 column 67"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":5}]}})",
       kNoVariant + " at line 1 column 62"},
      {R"({"type":"user","message":{"content":[["text",null,null,null,null,null]]}})",
       kNoVariant + " at line 1 column 71"},
      {R"({"type":"user","message":{"content":[["text",null,null,null,null,null,null,null]]}})",
       kNoVariant + " at line 1 column 81"},
      {R"({"type":"user","message":{"content":[{"type":"r","content":[{"type":"t","content":7}]}]}})",
       kNoVariant + " at line 1 column 87"},
      {R"({"type":"user","message":{"content":[5]}})", kNoVariant + " at line 1 column 39"},
      {R"({"type":"user","message":"hi"})", "invalid type: string \"hi\", expected struct RawMessage at line 1 column 29"},
      {R"({"type":"user","message":7})", "invalid type: integer `7`, expected struct RawMessage at line 1 column 26"},
      {R"({"type":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"type":"user","timestamp":1})", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"(["user"])", "invalid length 1, expected struct RawLine with 3 elements at line 1 column 8"},
      {R"([{"content":"x"}])", "invalid type: map, expected a string at line 1 column 1"},
      {R"({"type":"user","message":[]})", "invalid length 0, expected struct RawMessage with 1 element at line 1 column 27"},
      // Syntax errors inside the content are the reader's own.
      {R"({"type":"user","message":{"content":[1,]}})", "trailing comma at line 1 column 40"},
      {R"({"type":"user","message":{"content":[{"type":"text"})", "EOF while parsing a list at line 1 column 52"},
      {R"({"type":"user"} x)", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_error(c.text), c.error) << c.text;
}

// Here 125 brackets give 127 levels, which read but match no content shape, failing at the last
// bracket, column 36 + 250. At 126 brackets the 128th level is refused at the 126th bracket,
// column 36 + 126.
TEST(Transcript, ContentNestingLimit) {
  // The line and the message are two levels; the content array is the third.
  const std::string head = R"({"type":"user","message":{"content":)";
  const std::string ok = head + std::string(125, '[') + std::string(125, ']') + "}}";
  EXPECT_EQ(line_error(ok), kNoVariant + " at line 1 column " + std::to_string(head.size() + 250));
  const std::string deep = head + std::string(126, '[') + std::string(126, ']') + "}}";
  EXPECT_EQ(line_error(deep), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 126));
}

// A tree read reports the same content failure without any position suffix.
TEST(Transcript, TreeReadOfLine) {
  auto v = parse_json_value(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})");
  ASSERT_TRUE(v.ok());
  auto r = read_json_tree<RawLine>(*v);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->message->content.blocks().at(0).text, "a");
  auto bad = parse_json_value(R"({"type":"assistant","message":{"content":3}})");
  EXPECT_EQ(read_json_tree<RawLine>(*bad).error().message, kNoVariant);
}

}  // namespace
}  // namespace quorvane::model
