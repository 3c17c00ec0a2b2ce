/*
 * Tests the headless bench command. parse_bench_args turns words into BenchSettings, or into an
 * exit code with text on the error stream. The bench_payload_* builders produce buffers made of
 * whole repeated units. run_bench prints a header, one row per case and a mean. The parsing and
 * payload tests check exact bytes, while the run test checks only the layout and that each case
 * appears, never timings.
 */
#include "term_bench/cmd_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "term_bench/payloads.h"

namespace quorvane::term_bench {
namespace {

// One parse case: the input words, the expected exit code, the exact error text and, for parsed
// cases, the expected settings.
struct ArgCase {
  std::vector<std::string> words;
  int code;  // -1: parsed
  std::string err;
  BenchSettings settings;
};

TEST(BenchArgs, Table) {
  const std::string usage_head = "usage: quorvane-headless bench [--mb N] [--iterations N] [--cols N] [--rows N]\n";
  // BenchSettings is filled as mb, iterations, cols, rows, so the empty case shows the defaults
  // 64, 3, 200, 50. A leading plus is accepted and a repeated flag keeps its last value. A
  // missing, empty, negative, doubly signed, trailing-garbage or overflowing value exits with 2.
  // The bounds are mb 1 to 1048576, iterations and rows at least 1, and cols 2 to 65535.
  const ArgCase cases[] = {
      {{}, -1, "", BenchSettings{64, 3, 200, 50}},
      {{"--mb", "+2", "--iterations", "1", "--cols", "2", "--rows", "1"}, -1, "", BenchSettings{2, 1, 2, 1}},
      {{"--mb", "5", "--mb", "7"}, -1, "", BenchSettings{7, 3, 200, 50}},
      {{"--mb", "0"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb", "-1"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb", "+"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb", ""}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb", "1x"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb", "++1"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb", "18446744073709551616"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--mb"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--iterations", "0"}, 2, "bench: --iterations expects a number >= 1\n", {}},
      {{"--cols", "1"}, 2, "bench: --cols expects a number >= 2\n", {}},
      {{"--rows", "0"}, 2, "bench: --rows expects a number >= 1\n", {}},
      {{"--rows"}, 2, "bench: --rows expects a number >= 1\n", {}},
      {{"--cols", "65536"}, 2, "bench: --cols expects a number <= 65535\n", {}},
      {{"--mb", "1048576"}, -1, "", BenchSettings{1048576, 3, 200, 50}},
      // Byte counts that would not fit a size: refused, never wrapped.
      {{"--mb", "1048577"}, 2, "bench: --mb expects a number <= 1048576\n", {}},
      {{"--mb", "17592186044416"}, 2, "bench: --mb expects a number <= 1048576\n", {}},
      {{"--mb", "18446744073709551615"}, 2, "bench: --mb expects a number <= 1048576\n", {}},
      {{"--bogus"}, 2, "bench: unexpected argument: --bogus\n", {}},
      {{"--mb", "0", "--help"}, 2, "bench: --mb expects a number >= 1\n", {}},
      {{"--bogus", "-h"}, 2, "bench: unexpected argument: --bogus\n", {}},
  };
  for (const ArgCase& c : cases) {
    std::ostringstream err;
    auto r = parse_bench_args(c.words, err);
    std::string label;
    for (const std::string& w : c.words) label += "[" + w + "]";
    if (c.code < 0) {
      ASSERT_TRUE(std::holds_alternative<BenchSettings>(r)) << label;
      const BenchSettings& s = std::get<BenchSettings>(r);
      EXPECT_EQ(s.mb, c.settings.mb) << label;
      EXPECT_EQ(s.iterations, c.settings.iterations) << label;
      EXPECT_EQ(s.cols, c.settings.cols) << label;
      EXPECT_EQ(s.rows, c.settings.rows) << label;
      EXPECT_EQ(err.str(), "") << label;
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(r)) << label;
      EXPECT_EQ(std::get<int>(r), c.code) << label;
      EXPECT_EQ(err.str(), c.err) << label;
    }
  }
  // Words are read left to right and the first one that decides wins: a help flag before a bad
  // word exits 0 with the five-line usage, while a bad value or unknown word before a help flag
  // exits 2 with its error.
  for (const char* help : {"-h", "--help"}) {
    std::ostringstream err;
    std::vector<std::string> words = {help, "--bogus"};
    auto r = parse_bench_args(words, err);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 0);
    const std::string e = err.str();
    EXPECT_EQ(e.rfind(usage_head, 0), 0u);
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 5);
  }
}

// Copies n bytes starting at offset from, cut short at the end of the payload; from itself must
// not pass the size.
std::string text(const Payload& p, std::size_t from, std::size_t n) {
  return std::string(p.begin() + static_cast<std::ptrdiff_t>(from),
                     p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), from + n)));
}

TEST(BenchPayloads, ScrollingStopsAtFirstUnitBoundaryPastSize) {
  // Units are 56 bytes, so a request for 100 stops after the second unit, at 112; the capacity of
  // at least 156 is 100 plus one unit.
  const Payload p = bench_payload_scrolling(100);
  EXPECT_EQ(p.size(), 112u);
  EXPECT_EQ(text(p, 0, 56), "The quick brown fox jumps over the lazy dog 0123456789\r\n");
  EXPECT_GE(p.capacity(), 156u);
}

TEST(BenchPayloads, UnicodeLineIs93Bytes) {
  const Payload p = bench_payload_unicode(1);
  ASSERT_EQ(p.size(), 93u);
  EXPECT_EQ(text(p, 0, 12), "\u4f60\u597d\u4e16\u754c");
  EXPECT_EQ(text(p, 91, 2), "\r\n");
}

TEST(BenchPayloads, SgrDenseCellsResetsAndEnd) {
  const Payload p = bench_payload_sgr_dense(4000);
  const std::string s(p.begin(), p.end());
  // Each cell has a truecolour foreground that steps by 7, 13 and 17 per cell, shown here for the
  // first three cells.
  EXPECT_EQ(s.rfind("\x1b[38;2;0;0;0mX\x1b[38;2;7;13;17mX\x1b[38;2;14;26;34mX", 0), 0u);
  // A reset and line end after every 80 cells.
  std::size_t cells = 0, pos = 0;
  // Counts cells by their X; no escape in this payload contains an X, so each match is one cell.
  while ((pos = s.find('X', pos)) != std::string::npos) {
    ++cells;
    ++pos;
    if (cells % 80 == 0) {
      EXPECT_EQ(s.compare(pos, 6, "\x1b[0m\r\n"), 0) << cells;
    }
  }
  EXPECT_GE(cells, 80u);
  // The payload ends on a reset with no line end after it.
  EXPECT_EQ(s.substr(s.size() - 4), "\x1b[0m");
}

TEST(BenchPayloads, CursorMotionCyclesTwentyFourRows) {
  const Payload p = bench_payload_cursor_motion(2000);
  const std::string s(p.begin(), p.end());
  EXPECT_EQ(s.rfind("\x1b[1;1H\x1b[2KrowdataX\x1b[2;1H\x1b[2KrowdataX", 0), 0u);
  std::vector<std::string> units;
  std::size_t pos = 0;
  // Splits the payload after each X into units, which relies on the payload ending in X.
  while (pos < s.size()) {
    const std::size_t next = s.find("X", pos);
    units.push_back(s.substr(pos, next + 1 - pos));
    pos = next + 1;
  }
  ASSERT_GE(units.size(), 25u);
  // Rows run from 1 to 24, so unit 23 addresses row 24 and unit 24 goes back to row 1.
  EXPECT_EQ(units[23], "\x1b[24;1H\x1b[2KrowdataX");
  EXPECT_EQ(units[24], "\x1b[1;1H\x1b[2KrowdataX");
}

TEST(BenchPayloads, PasteRandomLines) {
  const Payload p = bench_payload_paste_random(300);
  // Each line is "# ", then 200 printable ASCII bytes, then CRLF, 204 bytes in all, so a request
  // for 300 needs two lines, 408 bytes. The fixed prefix shows the random text is the same on
  // every run.
  ASSERT_EQ(p.size(), 408u);
  EXPECT_EQ(text(p, 0, 12), "# D3)1#pBodS");
  EXPECT_EQ(text(p, 202, 4), "\r\n# ");
  for (std::size_t i = 2; i < 202; ++i) {
    EXPECT_GE(p[i], 33);
    EXPECT_LE(p[i], 126);
  }
}

TEST(BenchRun, PrintsHeaderTableAndMean) {
  std::ostringstream out;
  // 1 MiB per case, one iteration and an 80 by 24 grid, matching the header line checked below.
  BenchSettings s{1, 1, 80, 24};
  EXPECT_EQ(run_bench(s, out), 0);
  const std::string o = out.str();
  EXPECT_EQ(o.rfind("\u23f1 quorvane bench \u00b7 1 MiB/case \u00b7 1 iter \u00b7 grid 80\u00d724\n"
                    "(PTY-read + parse + ring throughput + allocations; not paint/latency)\n\n"
                    "case              best (ms)   throughput       allocs    alloc/MiB\n",
                    0),
            0u)
      << o;
  for (const char* name : {"\nscrolling  ", "\nsgr_dense  ", "\nunicode  ", "\ncursor_motion  ", "\npaste_random  "}) {
    EXPECT_NE(o.find(name), std::string::npos) << name;
  }
  EXPECT_NE(o.find(" MiB/s "), std::string::npos);
  EXPECT_NE(o.find("\nmean: "), std::string::npos);
  EXPECT_NE(o.find(" MiB/s \u00b7 process allocations so far: "), std::string::npos);
  // Row layout: name in 16, best in 10 with one decimal, throughput in 7.
  const std::size_t row = o.find("\nscrolling");
  const std::string line = o.substr(row + 1, o.find('\n', row + 1) - row - 1);
  // The row's column widths and separators add up to 67 characters; the dot two places before the
  // end of the best column means one decimal digit, right aligned.
  EXPECT_EQ(line.size(), 16 + 1 + 10 + 1 + 7 + 7 + 12 + 1 + 12u) << line;
  EXPECT_EQ(line[16 + 1 + 10 - 2], '.') << line;
}

}  // namespace
}  // namespace quorvane::term_bench
