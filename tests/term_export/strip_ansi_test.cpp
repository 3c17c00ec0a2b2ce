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

}  // namespace
}  // namespace quorvane::term_export
