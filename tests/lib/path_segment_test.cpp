/*
 * Tests percent-encoding of one path segment and its decoding. The encoder leaves letters, digits,
 * -, _ and ~ as they are and writes every other byte, the period included, as %XX with uppercase
 * hex. The decoder accepts either hex case. It leaves malformed escapes alone, as well as escapes
 * of bytes the encoder never escapes, so each byte has one spelling.
 */
#include "lib/path_segment.h"

#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

TEST(PathSegment, EncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(encode_path_segment("3f2a-B_cd~"), "3f2a-B_cd~");
  // Periods are encoded, so .. cannot survive as a dot segment and / cannot split the segment.
  EXPECT_EQ(encode_path_segment("../x"), "%2E%2E%2Fx");
  EXPECT_EQ(encode_path_segment("a b?c#d%"), "a%20b%3Fc%23d%25");
  EXPECT_EQ(encode_path_segment("\xc3\xa9"), "%C3%A9");
}

TEST(PathSegment, DecodesWhatTheEncoderWritesOnly) {
  struct Case {
    std::string segment;
    std::string want;
  } cases[] = {
      {"a%20b%2Fc", "a b/c"},
      {"a%20b%2fc", "a b/c"},                 // either case of hex digit
      {"%2E%2E", ".."},
      {"x%25y", "x%y"},
      {"%C3%A9", "\xc3\xa9"},
      {"6a1d0c52-93e4", "6a1d0c52-93e4"},
      {"a%2Db", "a%2Db"},                     // an unreserved byte has one spelling
      {"a+b", "a+b"},                         // no query rule in a path
      {"%", "%"},       {"%2", "%2"},        {"%zz", "%zz"},   {"50%", "50%"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_path_segment(c.segment), c.want) << c.segment;
  // Round trip over arbitrary bytes, including control bytes and the empty id.
  for (const std::string id : {"a b/c", "../x", "x%y?#", "\xff\x01-_~", ""}) {
    EXPECT_EQ(decode_path_segment(encode_path_segment(id)), id);
  }
}

}  // namespace
}  // namespace quorvane::lib
