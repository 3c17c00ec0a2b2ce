#include "lib/utf8.h"

#include <gtest/gtest.h>

namespace ql = quorvane::lib;

namespace {

TEST(Utf8, ValidityAndLossyForm) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                   // overlong
      {"\xED\xA0\x80", false, r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},   // above U+10FFFF
      {"x\xE2\x82", false, "x" + r},                // cut at the end
      {"\xE2\x82" "A", false, r + "A"},
      // Long ASCII runs (read eight bytes at a time) around the sequences.
      {"0123456789abcdefghij\xC3\xA9klmnopqrstuvwxyz", true, "0123456789abcdefghij\xC3\xA9klmnopqrstuvwxyz"},
      {"0123456789abcdefghij\xFF", false, "0123456789abcdefghij" + r},
      {"0123456789abcdef\xE2\x82", false, "0123456789abcdef" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ql::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(ql::utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// The one decoder of a single sequence: what it reads, how far, and whether
// the bytes are well-formed. Ill-formed sequences take the length of their
// maximal ill-formed subpart.
TEST(DecodeUtf8At, Table) {
  struct Case {
    std::string in;
    std::size_t at;
    char32_t cp;
    std::size_t length;
    bool ok;
  };
  const char32_t r = 0xFFFD;
  const Case cases[] = {
      // Well-formed, one to four bytes, and the edges of each length.
      {"A", 0, U'A', 1, true},
      {std::string(1, '\0'), 0, 0, 1, true},
      {"\x7F", 0, 0x7F, 1, true},
      {"\xC2\x80", 0, 0x80, 2, true},
      {"\xC3\xA9", 0, 0xE9, 2, true},
      {"\xDF\xBF", 0, 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0, 0x800, 3, true},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0, 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0, 0xFFFD, 3, true},
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"ab\xC3\xA9", 2, 0xE9, 2, true},
      // Overlong forms.
      {"\xC0\xAF", 0, r, 1, false},
      {"\xC1\xBF", 0, r, 1, false},
      {"\xE0\x80\xAF", 0, r, 1, false},
      {"\xE0\x9F\xBF", 0, r, 1, false},
      {"\xF0\x80\x80\xAF", 0, r, 1, false},
      {"\xF0\x8F\xBF\xBF", 0, r, 1, false},
      // Surrogates.
      {"\xED\xA0\x80", 0, r, 1, false},
      {"\xED\xBF\xBF", 0, r, 1, false},
      // Cut short by the end or by a byte that does not continue.
      {"\xC3", 0, r, 1, false},
      {"\xE2\x82", 0, r, 2, false},
      {"\xE2\x82" "A", 0, r, 2, false},
      {"\xF0\x9F\x98", 0, r, 3, false},
      {"\xF0\x9F\x98 ", 0, r, 3, false},
      {"x\xE2", 1, r, 1, false},
      // Above U+10FFFF, and bytes that start nothing.
      {"\xF4\x90\x80\x80", 0, r, 1, false},
      {"\xF5\x80\x80\x80", 0, r, 1, false},
      {"\xFF", 0, r, 1, false},
      {"\x80", 0, r, 1, false},
      {"\xBF\xBF", 0, r, 1, false},
  };
  for (const Case& c : cases) {
    const ql::Utf8Step step = ql::decode_utf8_at(c.in, c.at);
    EXPECT_EQ(step.code_point, c.cp) << c.in;
    EXPECT_EQ(step.length, c.length) << c.in;
    EXPECT_EQ(step.well_formed, c.ok) << c.in;
  }
}

// The one encoder of the code base (the JSON reader and the screen export use
// it): scalar values encoded, surrogates and values past U+10FFFF replaced.
TEST(AppendUtf8, EncodesAndReplacesNonScalars) {
  std::string s;
  ql::append_utf8(s, U'A');
  ql::append_utf8(s, 0xE9);
  ql::append_utf8(s, 0x4E2D);
  ql::append_utf8(s, 0x1F600);
  ql::append_utf8(s, 0xD800);
  ql::append_utf8(s, 0xDFFF);
  ql::append_utf8(s, 0x110000);
  EXPECT_EQ(s, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// C0 and C1 controls and DEL, and nothing next to them.
TEST(IsControlChar, BoundsOfBothRanges) {
  for (char32_t c : {0x00, 0x09, 0x1F, 0x7F, 0x85, 0x9F}) {
    EXPECT_TRUE(ql::is_control_char(c)) << std::hex << std::uint32_t{c};
  }
  for (char32_t c : {0x20, 0x7E, 0xA0, 0x2028, 0xFEFF}) {
    EXPECT_FALSE(ql::is_control_char(c)) << std::hex << std::uint32_t{c};
  }
}

}  // namespace
