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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ql::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(ql::utf8_lossy(c.in), c.lossy) << c.in;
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

}  // namespace
