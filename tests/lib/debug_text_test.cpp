#include "lib/debug_text.h"

#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// Ill-formed input is stepped over one byte at a time, every byte written
// as \u{fffd}: these texts feed stored ids and must never change.
TEST(DebugText, IllFormedBytesOneEscapeEach) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"a\xFF" "b", R"("a\u{fffd}b")"},
      {"\x80", R"("\u{fffd}")"},
      {"\xE2\x82", R"("\u{fffd}\u{fffd}")"},
      {"\xE2\x82" "A", R"("\u{fffd}\u{fffd}A")"},
      {"\xC0\xAF", R"("\u{fffd}\u{fffd}")"},
      {"\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},
      {"\xF4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},
      // A well-formed U+FFFD prints as itself.
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::lib
