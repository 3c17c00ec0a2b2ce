/*
 * Checks the UTF-8 text helpers against tables of inputs: truncating and counting by scalar value,
 * trimming and splitting on Unicode White_Space, and the white-space test those rely on. Each row
 * pairs an input with the exact expected bytes. A helper that cut through a multi-byte sequence,
 * or took malformed bytes for white space, fails on that row.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lib {
namespace {

// n counts scalar values, not bytes. Keeping 2 from the row with two four-byte sequences and then
// an ASCII letter keeps 8 bytes, and an n past the end returns the whole input.
TEST(TruncateChars, CountsScalarValues) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81x", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(CountChars, MultiByteCountsOnce) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80"), 1u);
}

// Only well-formed White_Space sequences are trimmed from the ends; stray, overlong or non-space
// multi-byte bytes stay.
TEST(TrimWs, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r abc \r\n", "abc"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},            // U+00A0, U+3000
      {"\xE2\x80\xA8" "x" "\xE2\x80\xAF\xC2\x85", "x"},    // U+2028, U+202F, U+0085
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},            // U+200B is not White_Space
      {"\xE1\x9A\x80" "y" "\xE2\x81\x9F", "y"},            // U+1680, U+205F
      {"a\xC3\xA9", "a\xC3\xA9"},
      {"\xC2\x20" "a", "\xC2\x20" "a"},  // ill-formed bytes are never taken for U+00A0
      {"\xC0\xA0" "a" "\xE0\x80\xA0", "\xC0\xA0" "a" "\xE0\x80\xA0"},  // overlong spaces are not spaces
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
  EXPECT_EQ(trim_ws_start("  a  "), "a  ");
  EXPECT_EQ(trim_ws_end("  a  "), "  a");
}

TEST(SplitWs, WordsBetweenUnicodeWhiteSpaceRuns) {
  struct Case {
    std::string in;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"cpu  1 2\t3\n", {"cpu", "1", "2", "3"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},  // U+00A0, U+3000
      {"\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
      {"\xE2\x80\x8B" "x", {"\xE2\x80\x8B" "x"}},  // U+200B is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(split_ws(c.in), c.words) << c.in;
}

// The first list must pass and the second must fail; the second holds neighbours of the first set
// and format characters outside White_Space.
TEST(IsWhiteSpace, Table) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x180E, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quorvane::lib
