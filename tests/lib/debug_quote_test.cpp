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

// Ill-formed bytes (the callers' texts are checked UTF-8 first) are copied
// as they are.
TEST(DebugQuote, IllFormedBytesAreCopied) {
  EXPECT_EQ(debug_quote("a\xFF" "b"), "\"a\xFF" "b\"");
  EXPECT_EQ(debug_quote("\xE2\x82\n"), "\"\xE2\x82\\n\"");
  EXPECT_EQ(debug_quote("\xC2" "A"), "\"\xC2" "A\"");
}

// The box refusals' form: the invisible format characters are escaped too,
// and ill-formed input shows as U+FFFD, one per maximal ill-formed subpart.
TEST(DebugQuoteInvisible, EscapesInvisibleCharacters) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"docs/a", R"("docs/a")"},
      {"\x01\x7f\xC2\x85", R"("\u{1}\u{7f}\u{85}")"},
      {"\xC2\xAD|\xD8\x9C|\xE1\xA0\x8E", R"("\u{ad}|\u{61c}|\u{180e}")"},
      {"\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xA8\xE2\x80\xAE", R"("\u{200b}\u{200f}\u{2028}\u{202e}")"},
      {"\xE2\x81\xA0\xE2\x81\xAF\xEF\xBB\xBF\xEF\xBF\xB9\xEF\xBF\xBB", R"("\u{2060}\u{206f}\u{feff}\u{fff9}\u{fffb}")"},
      // Neighbours of the ranges print.
      {"\xC2\xA0\xE2\x80\x8A\xE2\x80\xA7\xE2\x80\xAF\xEF\xBF\xBC", "\"\xC2\xA0\xE2\x80\x8A\xE2\x80\xA7\xE2\x80\xAF\xEF\xBF\xBC\""},
      {"caf\xC3\xA9 it's", "\"caf\xC3\xA9 it's\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82" "A", "\"\xEF\xBF\xBD" "A\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote_invisible(c.in), c.out) << c.in;
  // The control-only form leaves the invisible characters as they are.
  EXPECT_EQ(debug_quote("\xE2\x80\x8B"), "\"\xE2\x80\x8B\"");
}

// Another host's text for a terminal: control characters escaped, nothing
// quoted, ordinary text (quotes and backslashes too) left as it is.
TEST(EscapeControls, EscapesOnlyControlCharacters) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Terminal 1", "Terminal 1"},
      {"/home/a b/\"q\"\\x", "/home/a b/\"q\"\\x"},
      {"\x1b]0;PWNED\x07\x1b[2Jevil", R"(\u{1b}]0;PWNED\u{7}\u{1b}[2Jevil)"},
      {"/x\x1b[31m", R"(/x\u{1b}[31m)"},
      {std::string_view("../../x\n\0\"y", 11), R"(../../x\n\0"y)"},
      {"\r\t\x7f", R"(\r\t\u{7f})"},
      // C1 controls (U+009B is a one-character CSI) are escaped; their
      // neighbours print.
      {"\xC2\x9B" "2J\xC2\x85|\xC2\xA0", "\\u{9b}2J\\u{85}|\xC2\xA0"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      // A lone byte never reaches the terminal as it is.
      {"a\x9B" "b\xFF", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.out) << debug_quote(c.in);
    EXPECT_EQ(escape_controls(escape_controls(c.in)), c.out) << debug_quote(c.in);
  }
  // Lines and tabs kept as they are, every other control character escaped.
  EXPECT_EQ(escape_controls("two\nlines\r\x1b[2J\n", true), "two\nlines\\r\\u{1b}[2J\n");
  EXPECT_EQ(escape_controls("a\tb\x07\xC2\x9B" "2J\x7f", true), "a\tb\\u{7}\\u{9b}2J\\u{7f}");
}

TEST(DebugQuote, Lists) {
  EXPECT_EQ(debug_quote_list({}), "[]");
  EXPECT_EQ(debug_quote_list({""}), R"([""])");
  EXPECT_EQ(debug_quote_list({"/a", "b\"c"}), R"(["/a", "b\"c"])");
}

}  // namespace
}  // namespace quorvane::lib
