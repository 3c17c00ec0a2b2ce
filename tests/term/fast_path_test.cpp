// The processor's fast paths (whole SGR sequences applied straight to the
// pen, CSI parameters parsed from the buffer, runs of ASCII and of UTF-8
// characters written a row at a time) against its general path. Fed one
// byte at a time, every sequence goes through the state machine and every
// character is printed on its own; fed whole or in pieces of a few bytes,
// the fast paths take what they can. Each way must leave the same terminal:
// every cell's character, colours, flags and marks, the history, the cursor
// and the pen.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "term/processor.h"
#include "term/terminal.h"

namespace quorvane::term {
namespace {

void put_color(std::ostream& out, Color c) {
  out << static_cast<int>(c.kind) << '.' << int{c.v0} << '.' << int{c.g} << '.' << int{c.b};
}

// Everything the terminal shows and will use for the next character.
std::string state(const Terminal& t) {
  std::ostringstream out;
  out << std::hex << "cursor " << t.cursor().row << ',' << t.cursor().col << " history " << t.history_size();
  const Pen pen = t.pen();
  out << "\npen ";
  put_color(out, pen.fg);
  out << ' ';
  put_color(out, pen.bg);
  out << ' ' << pen.flags << '\n';
  for (int line = -t.history_size(); line < t.screen_rows(); ++line) {
    const Row& r = t.row(line);
    out << line << ':';
    for (int x = 0; x < r.cols(); ++x) {
      const Cell& c = r[x];
      out << ' ' << static_cast<std::uint32_t>(c.ch == 0 ? U' ' : c.ch) << '/';
      put_color(out, c.fg);
      out << '/';
      put_color(out, c.bg);
      out << '/' << c.flags << '/' << c.marks;
    }
    for (const Mark& m : r.all_marks()) out << " m" << m.col << '=' << static_cast<std::uint32_t>(m.cp);
    out << '\n';
  }
  return out.str();
}

// The terminal after `text` was fed in pieces of `piece` bytes (0: whole).
std::string fed(std::string_view text, std::size_t piece, int cols = 9, int rows = 3) {
  Terminal t(cols, rows, nullptr, 16);
  Processor p;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t step = piece == 0 ? text.size() : piece;
  for (std::size_t off = 0; off < text.size(); off += step) {
    p.advance(t, std::span<const std::uint8_t>(bytes + off, std::min(step, text.size() - off)));
  }
  return state(t);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kCases[] = {
    // SGR: colours in the forms the fast path takes, and resets.
    "\x1b[38;2;1;22;255mX\x1b[48;5;17mY\x1b[0mZ\x1b[38;5;0;48;2;0;0;0mW",
    "\x1b[31;42mA\x1b[39;49mB\x1b[91;101mC\x1b[97;107;30;47mD",
    // Every plain code, and codes without a meaning.
    "\x1b[1;2;3;4;5;7;8;9mA\x1b[22;23;24;27;28;29mB\x1b[21mC\x1b[25;26;59;60;200;6mD\x1b[1;0mE",
    // Empty parameters: "m" alone and a trailing ';' reset.
    "\x1b[1;;4mA\x1b[mB\x1b[31;mC\x1b[;31mD\x1b[;mE",
    // Overlong and out-of-range numbers.
    "\x1b[0031mA\x1b[1031ma\x1b[38;5;1017mb\x1b[38;2;256;0;0mB\x1b[38;5;999mC\x1b[99999mD\x1b[1;38;2;1;2;1000mE\x1b[00000000000000004mF"
    "\x1b[38;2;1;256;2mG\x1b[48;2;1;2;256mH\x1b[48;5;256mI",
    // RGB values of every length in each place, empty ones, too long ones,
    // other separators and what may follow the blue value.
    "\x1b[38;2;;;mA\x1b[38;2;7;;99mB\x1b[48;2;;5;mC\x1b[38;2;1001;2;3mD\x1b[38;2;1;1002;3mE\x1b[38;2;1;2;1003mF"
    "\x1b[38;2;1:2;3mG\x1b[38;2;1;2:3mH\x1b[38;2;12;34;56;1mI\x1b[38;2;12;34;56HJ\x1b[48;2;255;255;255;38;2;100;10;1mK"
    "\x1b[38;2;1;2;3xL\x1b[38;2;999;0;0mM\x1b[38;2;0;999;0mN\x1b[38;2;0;0;999mO\x1b[38;2;100;200;3;4mP"
    "\x1b[38;2;1;2x3mT\x1b[38;2;1x2;3mU\x1b[38;2;5;6;7;;mQ\x1b[38;2;1;2;3" + std::string(12, '4') + "mR\x1b[38;2;1;2;3\nmS" + std::string(16, '.'),
    // Colon forms and sub-parameters.
    "\x1b[38:2::10:20:30mA\x1b[4:3mB\x1b[38:5:100mC\x1b[1:2mD\x1b[4:0mE\x1b[48:2:1:2:3mF\x1b[31;4:5;42mG",
    // Colour introducers without their colour, or an unknown form.
    "\x1b[1;38;3;4;7mA\x1b[38;2;1;2mB\x1b[38mC\x1b[48;5mD\x1b[38;2mE\x1b[48;2;1;2;3;38;5mF",
    // The underline colour is read and ignored.
    "\x1b[58;2;1;2;3;1mA\x1b[58;5;3;3mB\x1b[58;4mC",
    // 32 parameters are kept; 33 drop the sequence.
    "\x1b[" + repeat("1;", 31) + "31mA\x1b[" + repeat("0;", 32) + "32mB",
    "\x1b[" + repeat("38;2;1;2;3;", 6) + "1;4mA\x1b[" + repeat("38;2;1;2;3;", 6) + "3;4;5mB",
    "\x1b[" + repeat("48;5;1;", 10) + "1;4mA\x1b[" + repeat("48;5;2;", 10) + "3;4;5mB",
    // Private markers, intermediates and other finals.
    "\x1b[?1mA\x1b[>4mB\x1b[1 mC\x1b[31$mD\x1b[=31mE\x1b[31;1<mF",
    // Controls inside the sequence; CAN and a new ESC cut it.
    "\x1b[3\n1mA\x1b[3\x1b[32mB\x1b[3\x18mC\x1b[3\r2;4mD\x1b[1\x1b[mE",
    // Cursor motion and erasing between colours.
    "\x1b[12;1H\x1b[2Kxx\x1b[3;5Hy\x1b[31;1;4;7;9;21;22;23;24;27;28;29;39;49;90;107mz\x1b[1;1H\x1b[K\x1b[2;3f",
    "abc\x1b[2D\x1b[1K\x1b[5C\x1b[0K\x1b[A\x1b[B\x1b[10G\x1b[2d\x1b[3X\x1b[@\x1b[P\x1b[L\x1b[M",
    // Wraps at the right margin with a colour change at the edge.
    "12345678\x1b[31m9\x1b[32mA\x1b[0mB\r\n\x1b[44m         \x1b[45mxy\x1b[?7l1234567890\x1b[?7h",
    // Wide characters at the last column, marks after a wide character.
    "1234567\x1b[33m\xe4\xbd\xa0\xe5\xa5\xbd\x1b[0m\xcc\x81x\xe4\xbd\xa0\xcc\x81\xef\xb8\x8f\x1b[7m\xc3\xa9\xcc\x81",
    "\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0\x1b[1;9H\xe4\xbd\xa0\x1b[1;2H\x1b[41mx\x1b[1;5Hyz",
    // ASCII between UTF-8 characters: short and long stretches, at the
    // right margin, and mapped by the line-drawing charset.
    "\xc3\xa9" "ab\xe4\xbd\xa0" "c d\xc3\xa9" + std::string(15, 'x') + "\xc3\xa9" + std::string(16, 'y') + "\xc3\xa9" +
        std::string(40, 'z') + "\xe2\x94\x80.",
    "\x1b(0\xc3\xa9qx\xc3\xa9lqk\x1b(B\xc3\xa9qx\x1b)0\x0e\xc3\xa9qq\xe4\xbd\xa0jm\x0f\xc3\xa9qq",
    "\xc3\xa9\x1b[31mab\x1b[0m\xc3\xa9" "ab\x7f\xc3\xa9\tq\xc3\xa9\bq\xc3\xa9\xcc\x81q\xe4\xbd\xa0\x1b[4h\xc3\xa9q\x1b[4l",
    // Scrolling into the history with colours and marks.
    repeat("\x1b[38;2;9;8;7ma\xcc\x81\x1b[48;5;3mb\x1b[0m\r\n", 8) + "\x1b[2J\x1b[3J" + repeat("x\r\n", 5),
    // Insert mode and a scroll region.
    "abcdef\x1b[4h\x1b[1G\x1b[32mXY\xe4\xbd\xa0\x1b[4l\x1b[2;3r\x1b[3;1H\n\n\x1b[36mq\x1b[r",
};

TEST(FastPaths, SameAsByteByByte) {
  for (const std::string& text : kCases) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string reference = fed(text, 1);
    for (std::size_t piece : {0, 2, 3, 5, 7, 16}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(fed(text, piece), reference);
    }
  }
}

// The same on a wide grid, where whole sequences and long runs stay inside one row.
TEST(FastPaths, SameAsByteByByteOnAWideGrid) {
  for (const std::string& text : kCases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(fed(text, 0, 120, 4), fed(text, 1, 120, 4));
  }
}

}  // namespace
}  // namespace quorvane::term
