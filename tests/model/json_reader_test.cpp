/*
 * Checks the JSON parser: syntax errors with line and column, agreement between whole-text and
 * streamed reading, the nesting limit, number kinds, string escapes, repeated keys and the
 * whitespace set. The kSyntaxErrors table feeds both the position test and the streaming test.
 * Every error must therefore come out the same whatever the chunk size.
 */
#include "model/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model/json_record.h"
#include "model/json_value.h"
#include "chunk_source.h"

namespace quorvane::model {
namespace {

// Collapses a parse into "ok" or its message so that cases compare as strings.
std::string parse_error(std::string_view text) {
  auto r = parse_json_value(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

struct ErrorCase {
  const char* text;
  const char* error;
};

const ErrorCase kSyntaxErrors[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"trUe", "expected ident at line 1 column 3"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    {"x", "expected value at line 1 column 1"},
    {"[1,x]", "expected value at line 1 column 4"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"01", "invalid number at line 1 column 2"},
    {"-x", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-1.5e999", "number out of range at line 1 column 8"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"[\n1,\n]", "trailing comma at line 3 column 1"},
    {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    {"-\n1", "invalid number at line 2 column 0"},
    {"nu\nll", "expected ident at line 2 column 0"},
    {"\"\\\n\"", "invalid escape at line 2 column 0"},
    {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
};

TEST(JsonReader, SyntaxErrorsWithPositions) {
  for (const auto& c : kSyntaxErrors) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Steps 1, 2, 3 and 7 cut escapes, multi-byte characters and numbers at different points. Each
// text must give an equal tree or the identical error message.
TEST(JsonReader, StreamReadingMatchesWholeText) {
  std::vector<std::string> texts;
  for (const auto& c : kSyntaxErrors) texts.emplace_back(c.text);
  texts.emplace_back("{\"a\":[1,-2,3.5,\"x\\u00e9\\ud83d\\ude00\",true,false,null],\"b\":{}}");
  texts.emplace_back("  [ 1 ,\n 2 ]\n ");
  for (const auto& text : texts) {
    auto whole = parse_json_value(text);
    for (std::size_t step : {1, 2, 3, 7}) {
      testing::ChunkSource src(text, step);
      auto streamed = read_json_stream<JsonValue>(src);
      ASSERT_EQ(whole.ok(), streamed.ok()) << text;
      if (whole.ok()) {
        EXPECT_EQ(*whole, *streamed) << text;
      } else {
        EXPECT_EQ(whole.error().message, streamed.error().message) << text << " step " << step;
      }
    }
  }
}

TEST(JsonReader, StreamErrorIsReported) {
  int calls = 0;
  // Gives one byte and then fails. The source's message comes back unchanged, without a position.
  JsonFunctionSource src([&](char* buf, std::size_t) -> lib::Result<std::size_t> {
    if (calls++ == 0) {
      buf[0] = '[';
      return std::size_t{1};
    }
    return lib::Error("connection reset");
  });
  auto r = read_json_stream<JsonValue>(src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "connection reset");
}

// 127 open brackets parse, and the 128th is refused at its own column. Each {"a": is 5 bytes, so
// the 128th object starts at 127 × 5 + 1 = 636.
TEST(JsonReader, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_value(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, Numbers) {
  // One past the u64 maximum and one below the i64 minimum become floats instead of failing. -0 is
  // a float that keeps its sign. 1e-400 underflows to 0 without error, while 1e400 is out of
  // range.
  auto v = parse_json_value(
      "[0,18446744073709551615,-9223372036854775808,18446744073709551616,"
      "-9223372036854775809,-0,1.5,1E2,1e-400,-2.5e-3]");
  ASSERT_TRUE(v.ok()) << v.error().message;
  const JsonValue& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_DOUBLE_EQ(a[3].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(std::signbit(a[5].get<double>()));
  EXPECT_EQ(a[6].get<double>(), 1.5);
  EXPECT_EQ(a[7].get<double>(), 100.0);
  EXPECT_EQ(a[8].get<double>(), 0.0);
  EXPECT_EQ(a[9].get<double>(), -0.0025);
}

TEST(JsonReader, StringEscapes) {
  auto v = parse_json_value(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ((*v)[2].get<std::string>(), "\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
}

TEST(JsonReader, TreeKeepsLastRepeatedKeyInByteOrder) {
  // The tree keeps the last value of a repeated key and writes keys in byte order, so the
  // uppercase Z comes first.
  auto v = parse_json_value(R"({"b":1,"a":2,"b":3,"Z":4})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_json_value(*v), R"({"Z":4,"a":2,"b":3})");
}

TEST(JsonReader, WhiteSpaceIsOnlyBlankTabLineFeedReturn) {
  // Form feed is not whitespace: before a value it is an unexpected byte, and after one it counts
  // as trailing.
  EXPECT_TRUE(parse_json_value(" \t\r\n[ 1 ,\t2 ]\r\n ").ok());
  EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("1\f"), "trailing characters at line 1 column 2");
}

}  // namespace
}  // namespace quorvane::model
