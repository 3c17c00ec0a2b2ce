#include "lib/debug_quote.h"

#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

TEST(DebugQuote, EscapesAndPlainCharacters) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"/a/b", R"("/a/b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\"\\u{85}|\\u{9f}|\xC2\xA0\""},
      {"zo\xC3\xAB \xE2\x80\x94 \xF0\x9F\x98\x80 '", "\"zo\xC3\xAB \xE2\x80\x94 \xF0\x9F\x98\x80 '\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugQuote, Lists) {
  EXPECT_EQ(debug_quote_list({}), "[]");
  EXPECT_EQ(debug_quote_list({""}), R"([""])");
  EXPECT_EQ(debug_quote_list({"/a", "b\"c"}), R"(["/a", "b\"c"])");
}

}  // namespace
}  // namespace quorvane::lib
