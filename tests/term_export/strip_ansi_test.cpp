#include "term_export/strip_ansi.h"

#include <gtest/gtest.h>

namespace quorvane::term_export {
namespace {

struct StripCase {
  const char* input;
  const char* expected;
};

TEST(StripAnsi, Cases) {
  const StripCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\x1b[31mb", "ab"},
      // An operating-system command after the letters stays whole.
      {"a\x1b[1;31mb\x1b]0;title\x07", "ab\x1b]0;title\x07"},
      {"end\x1b", "end\x1b"},
      {"ab\x1b[12;3", "ab"},
      {"ab\x1b[", "ab"},
      {"\x1b(Bx", "\x1b(Bx"},
      // ESC ESC [ m: the first ESC is kept, the second starts a CSI sequence.
      {"\x1b\x1b[0mx", "\x1b" "x"},
      {"\x1b[?25l\x1b[2Jok", "ok"},
      // A multi-byte character inside a sequence is dropped with it.
      {"\x1b[\xc3\xa9mz", "z"},
      {"caf\xc3\xa9\x1b[0m", "caf\xc3\xa9"},
      {"\x1b[38;2;10;20;30mX\x1b[39m", "X"},
  };
  for (const StripCase& c : cases) EXPECT_EQ(strip_ansi(c.input), c.expected) << c.input;
}

// Nothing that can drive a terminal survives, in 7-bit or 8-bit form; the
// text around it does.
TEST(StripControls, Cases) {
  const StripCase cases[] = {
      {"", ""},
      {"plain caf\xc3\xa9 \xe2\x80\x94 ok", "plain caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},
      // CSI, 7-bit and 8-bit (U+009B).
      {"a\x1b[31mb\x1b[0m", "ab"},
      {"x\xc2\x9b" "2Jy", "xy"},
      {"x\xc2\x9b?25ly", "xy"},
      {"\xc2\x9b" "1;31", ""},
      // A CSI broken by another character ends before it.
      {"\xc2\x9b" "12\xc3\xa9!", "\xc3\xa9!"},
      // Control strings up to ST or BEL, 7-bit and 8-bit.
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\xc2\x9d" "0;title\xc2\x9c" "b", "ab"},
      {"a\xc2\x9d" "52;c;aGk=\x07" "b", "ab"},
      {"a\xc2\x90q\xc2\x9c" "b\xc2\x9f" "apc\x1b\\c\x1bPdcs\x1b\\d", "abcd"},
      {"a\xc2\x98sos\xc2\x9c" "b\xc2\x9epm\x07" "c\x1bXs\x07" "d\x1b^p\x07" "e\x1b_a\x07" "f", "abcdef"},
      // An ESC inside a string ends it and starts what follows.
      {"a\x1b]0;t\x1b[31mb", "ab"},
      // Unterminated: to the end.
      {"a\xc2\x9d" "0;never ends", "a"},
      // Other escape sequences, single C1 controls, C0 controls, DEL.
      {"\x1b(Bx\x1b" "7y\x1b#8z\x1b" "c", "xyz"},
      {"a\xc2\x85" "b\xc2\x8d" "c\xc2\x80" "d", "abcd"},
      {"a\x07" "b\x08" "c\x0e" "d\x7f" "e", "abcde"},
      {"over\rwrite", "overwrite"},
      {"end\x1b", "end"},
      {"\x1b\x1b[0mx", "x"},
      // Bytes that are no UTF-8 never reach the terminal as they are.
      {"a\x9b" "2Jb\xff", "a\xef\xbf\xbd" "2Jb\xef\xbf\xbd"},
  };
  for (const StripCase& c : cases) EXPECT_EQ(strip_controls(c.input), c.expected) << c.input;
  EXPECT_EQ(strip_controls(std::string_view("a\0b", 3)), "ab");
}

}  // namespace
}  // namespace quorvane::term_export
