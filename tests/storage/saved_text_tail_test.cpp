// The saved screen text's tail, read from the end of its file.
#include "storage/saved_text_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <fmt/format.h>

#include <limits>
#include <set>
#include <gtest/gtest.h>

#include "../lib/lib_test_support.h"
#include "lib/debug_quote.h"
#include "lib/unique_fd.h"
#include "model/json_writer.h"
#include "storage/per_tab_files.h"

namespace quorvane::storage {
namespace {

using lib::testing::TempDir;

// No bound on what is read: the tail is found by the lines alone.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Keeps the last `lines` whole lines of a text (a line feed that ends the
// text starts no line), as the carried text's bound keeps its last rows.
KeepTail last_lines(std::size_t lines) {
  return [lines](std::string_view text) -> std::size_t {
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    for (std::size_t n = 0; n < lines; ++n) {
      const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      if (nl == std::string_view::npos) return text.size();
      end = nl;
    }
    return text.size() - end - 1;
  };
}

// Keeps the last `rows` rows of a text whose lines wrap every `cols` bytes
// from their start, as a terminal keeps rows: where a line begins decides
// where its rows part.
KeepTail last_rows(std::size_t cols, std::size_t rows) {
  return [cols, rows](std::string_view text) -> std::size_t {
    std::size_t left = rows;
    std::size_t end = text.size();
    for (;;) {
      const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      const std::size_t line_rows = std::max<std::size_t>(1, (end - start + cols - 1) / cols);
      if (line_rows >= left) return text.size() - (start + (line_rows - left) * cols);
      left -= line_rows;
      if (nl == std::string_view::npos) return text.size();
      end = nl;
    }
  };
}

std::string numbered_lines(std::size_t count, std::string_view prefix = "line ") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(prefix).append(std::to_string(i)).append("\n");
  return out;
}

class SavedTextTail : public ::testing::Test {
 protected:
  lib::UniqueFd file_with(const std::string& bytes) {
    const auto path = dir_.path() / ("f" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << bytes;
    return lib::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // What reading the whole file and keeping the tail gives.
  static std::optional<std::string> whole_then_kept(const std::string& bytes, const KeepTail& keep) {
    auto text = json_string_from_text(bytes);
    if (!text) return std::nullopt;
    return text->substr(text->size() - keep(*text));
  }

  TempDir dir_;
  int files_ = 0;
};

// Whatever the escapes near the place a read from the end starts, the tail
// is the one the whole text gives.
TEST_F(SavedTextTail, KeepsWhatTheWholeTextWouldKeep) {
  const std::string filler = numbered_lines(60000);  // several windows
  // A run of escaped backslashes ending in "n": no line feed, however the
  // run is cut by where a read starts.
  std::string tricky = filler + std::string(40, '\\') + "n not a new line\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t lines;
  };
  const Case cases[] = {
      {"plain lines", model::write_json(filler), 3},
      {"no final line feed", model::write_json(filler + "last"), 2},
      {"white space around", " \n" + model::write_json(filler) + "\r\n ", 4},
      {"unicode line feeds", "\"" + std::string("a\\u000Ab\\u000a") + std::string(300000, 'x') + "\\u000ac\\u000Ad\"", 2},
      {"backslash runs", model::write_json(tricky), 2},
      {"more lines than the file", model::write_json(numbered_lines(5)), 50},
      {"one long line", model::write_json(std::string(700000, 'y')), 1},
      {"non-ASCII", model::write_json(numbered_lines(40000, "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 ")), 7},
  };
  for (const Case& c : cases) {
    const lib::UniqueFd fd = file_with(c.bytes);
    const auto want = whole_then_kept(c.bytes, last_lines(c.lines));
    ASSERT_TRUE(want.has_value()) << c.what;
    EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(c.lines), kUnbounded), want) << c.what;
  }
  // A read from the end that starts within such a run: every place near it.
  constexpr std::size_t kWindow = 256 * 1024;
  for (std::size_t cut = 0; cut < 46; ++cut) {
    const std::string bytes = "\"" + std::string(1000, 'p') + "\\n" + std::string(40, '\\') + "n" +
                              std::string(kWindow - 44 + cut, 'q') + "\\nend\"";
    const lib::UniqueFd fd = file_with(bytes);
    EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(2), kUnbounded), whole_then_kept(bytes, last_lines(2))) << cut;
  }
  // A run far longer than one read back, odd (its last backslash starts a
  // line feed) and even (it does not), with the read starting in its middle.
  for (const std::size_t run : {9999u, 10000u}) {
    const std::size_t inside = run / 2;  // of the run, within the window
    const std::string bytes = "\"" + std::string(1000, 'p') + "\\n" + std::string(run, '\\') + "n" +
                              std::string(kWindow - inside - 7, 'q') + "\\nend\"";
    const lib::UniqueFd fd = file_with(bytes);
    EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(2), kUnbounded), whole_then_kept(bytes, last_lines(2))) << run;
    // Rows that part where the run's line begins: a line start taken
    // within the run would part them elsewhere.
    EXPECT_EQ(read_json_string_tail(fd.get(), last_rows(100, 3), kUnbounded), whole_then_kept(bytes, last_rows(100, 3))) << run;
  }
}

// What lies before the tail is never needed: a file whose middle cannot be
// read still gives its tail.
TEST_F(SavedTextTail, NeverReadsBeforeTheTail) {
  const std::string bytes = model::write_json(numbered_lines(400000));
  const lib::UniqueFd fd = file_with(bytes);
  const std::uint64_t readable_from = bytes.size() - 1024 * 1024;
  const ReadAt middle_fails = [&](int f, char* buf, std::size_t n, std::uint64_t offset) -> long {
    if (offset < readable_from && offset + n > 4096) {
      errno = EIO;
      return -1;
    }
    return ::pread(f, buf, n, static_cast<off_t>(offset));
  };
  EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(3), kUnbounded, middle_fails), "line 399997\nline 399998\nline 399999\n");
}

// A text far longer than what may be read of it (one line, or lines, each
// unit of it escaped in the file its own way): nothing before the bound is
// read, and what is kept is the text's end from a place between two
// characters, outside every escape of the file, and at a terminal escape
// sequence where one begins near the cut. Every place the bound may cut a
// unit is tried.
TEST_F(SavedTextTail, ReadsNoMoreThanItsBound) {
  struct Case {
    const char* what;
    std::string in_file;  // one unit as the file escapes it
    std::string text;     // the same unit as text
    std::string kept_starts;
  };
  const Case cases[] = {
      {"plain", "x", "x", ""},
      {"colours", "\\u001b[38;5;12mx", "\x1b[38;5;12mx", "\x1b["},
      {"non-ASCII", "\xc3\xa9\xe2\x9c\x93", "\xc3\xa9\xe2\x9c\x93", ""},
      {"escaped quote and backslash", "\\\"\\\\", "\"\\", ""},
      {"surrogate pairs", "\\ud83d\\ude00", "\xf0\x9f\x98\x80", ""},
      // Every line counts, the one the bound cuts too: its tail is kept.
      {"lines", "line\\n", "line\n", ""},
  };
  const KeepTail keep_all = [](std::string_view text) { return text.size(); };
  constexpr std::uint64_t kBound = 300000;
  // A block of backslashes read back, or the file's escape of an ESC (six
  // bytes) right before the window.
  constexpr std::uint64_t kBackBlock = 4096 + 6;
  for (const Case& c : cases) {
    std::string bytes = "\"";
    std::string text;
    while (bytes.size() < 3 * kBound) {
      bytes += c.in_file;
      text += c.text;
    }
    bytes += "END\"";
    text += "END";
    const lib::UniqueFd fd = file_with(bytes);
    for (std::uint64_t shift = 0; shift < 16; ++shift) {
      const std::uint64_t bound = kBound + shift;
      std::uint64_t lowest = bytes.size();
      const ReadAt counted = [&](int f, char* buf, std::size_t n, std::uint64_t offset) -> long {
        if (offset > 0) lowest = std::min(lowest, offset);  // the head is read at 0
        return ::pread(f, buf, n, static_cast<off_t>(offset));
      };
      const auto kept = read_json_string_tail(fd.get(), keep_all, bound, counted);
      ASSERT_TRUE(kept.has_value()) << c.what << " " << shift;
      // Beside the bound, only the run of backslashes right before it, read
      // back a block at a time, that tells whether an escape reaches over.
      EXPECT_GE(lowest, bytes.size() - bound - kBackBlock) << c.what << " " << shift;
      EXPECT_LE(kept->size(), bound) << c.what << " " << shift;
      EXPECT_GT(kept->size(), bound / 4) << c.what << " " << shift;
      EXPECT_TRUE(text.ends_with(*kept)) << c.what << " " << shift << ": " << kept->substr(0, 20);
      EXPECT_TRUE(kept->starts_with(c.kept_starts)) << c.what << " " << shift << ": " << kept->substr(0, 20);
    }
  }
}

// A read that records what it reads: the lowest offset past the head and
// how many bytes in all.
struct Counted {
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = 0;
  ReadAt read_at() {
    return [this](int f, char* buf, std::size_t n, std::uint64_t offset) -> long {
      if (offset > 0) lowest = std::min(lowest, offset);  // the head is read at 0
      const long r = ::pread(f, buf, n, static_cast<off_t>(offset));
      if (r > 0) bytes += static_cast<std::uint64_t>(r);
      return r;
    };
  }
};

// Every line of a saved text is read within the one bound the last line is
// read within: a line far longer than the bound, followed by a short one,
// keeps its tail (the rows the short one leaves) and reads no more of the
// file than that long line alone would.
TEST_F(SavedTextTail, EveryLineIsReadWithinTheSameBound) {
  constexpr std::size_t kCols = 80;
  constexpr std::size_t kRows = 1000;
  constexpr std::uint64_t kBound = kRows * (kCols * 64 + 32);
  std::string long_line;
  for (int i = 0; long_line.size() < 8 * 1024 * 1024; ++i) long_line += fmt::format("{:07d} ", i);
  const KeepTail keep = last_rows(kCols, kRows);

  Counted alone;
  const lib::UniqueFd alone_fd = file_with(model::write_json(long_line));
  const auto alone_kept = read_json_string_tail(alone_fd.get(), keep, kBound, alone.read_at());
  ASSERT_TRUE(alone_kept.has_value());

  const std::string bytes = model::write_json(long_line + "\nshort");
  Counted both;
  const lib::UniqueFd fd = file_with(bytes);
  const auto kept = read_json_string_tail(fd.get(), keep, kBound, both.read_at());
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->ends_with("\nshort")) << kept->substr(kept->size() - std::min<std::size_t>(40, kept->size()));
  const std::string tail = kept->substr(0, kept->size() - 6);
  EXPECT_TRUE(long_line.ends_with(tail));
  // The rows the short line leaves (counted from where the read began).
  EXPECT_LE(tail.size(), (kRows - 1) * kCols);
  EXPECT_GT(tail.size(), (kRows - 2) * kCols);
  EXPECT_GE(both.lowest, bytes.size() - kBound);
  EXPECT_LE(bytes.size() - both.lowest, long_line.size() + 2 - alone.lowest + 64);
  EXPECT_LE(both.bytes, alone.bytes + 64);
}

// A window that begins inside a terminal escape sequence leaves none of
// that sequence as text, however long it is (an OSC 8 link with a long
// address) and wherever in it the window begins.
TEST_F(SavedTextTail, AnEscapeTheWindowCutsLeavesNoTailAsText) {
  const std::string address = "https://example.com/" + std::string(300, 'p');
  struct Case {
    const char* what;
    std::string open, close;  // the link's sequences as the file escapes them
    std::string open_text, close_text;
  };
  const Case cases[] = {
      {"ended by ESC \\", "\\u001b]8;;" + address + "\\u001b\\\\", "\\u001b]8;;\\u001b\\\\",
       "\x1b]8;;" + address + "\x1b\\", "\x1b]8;;\x1b\\"},
      {"ended by BEL", "\\u001b]8;;" + address + "\\u0007", "\\u001b]8;;\\u0007", "\x1b]8;;" + address + "\x07",
       "\x1b]8;;\x07"},
  };
  const KeepTail keep_all = [](std::string_view text) { return text.size(); };
  for (const Case& c : cases) {
    // Links on lines of their own, and links in one long line.
    for (const std::string_view end : {"\\n", " "}) {
      SCOPED_TRACE(end == " " ? "one line" : "lines");
      const std::string in_file = c.open + "link" + c.close + " text" + std::string(end);
      const std::string unit = c.open_text + "link" + c.close_text + " text" + (end == " " ? " " : "\n");
      // Where a kept text may begin: at a link's start, in its visible
      // text, or at its closing sequence; never inside a sequence.
      std::vector<std::size_t> starts{0, unit.find(c.close_text)};
      for (std::size_t at = c.open_text.size(); at < c.open_text.size() + 4; ++at) starts.push_back(at);
      for (std::size_t at = unit.find(" text"); at < unit.size(); ++at) starts.push_back(at);
      std::string bytes = "\"";
      while (bytes.size() < 400000) bytes += in_file;
      bytes += "END\"";
      const lib::UniqueFd fd = file_with(bytes);
      for (std::uint64_t shift = 0; shift < in_file.size() + 8; ++shift) {
        const auto kept = read_json_string_tail(fd.get(), keep_all, 300000 + shift);
        ASSERT_TRUE(kept.has_value()) << c.what << " " << shift;
        const bool clean = std::any_of(starts.begin(), starts.end(), [&](std::size_t at) {
          const std::string from = unit.substr(at);
          return kept->starts_with(from) || (kept->size() < from.size() && from.starts_with(*kept));
        });
        EXPECT_TRUE(clean) << c.what << " " << shift << ": " << lib::debug_quote(kept->substr(0, 40));
      }
    }
  }
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A file whose first few KiB are blanks is not read whole: its string's
// start is found from the end, only when a window reaches it.
TEST_F(SavedTextTail, ABlankHeadIsNotReadWhole) {
  const std::string blanks(8192, ' ');
  const std::string lines = numbered_lines(60000);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t lines;
  };
  const Case cases[] = {
      {"a tail", blanks + model::write_json(lines), 3},
      {"a string that opens in the first window", blanks + "\n" + model::write_json(numbered_lines(50)), 20},
      // It opens past the head, inside the first window read from the end.
      {"a string that opens in a window", blanks + model::write_json(repeated(std::string(99, 'x') + "\n", 2574)),
       2000},
      {"a window that reaches the string's start", blanks + model::write_json(lines), 59999},
      {"escaped quotes", blanks + model::write_json("\"" + lines + "\"\n\\\""), 3},
  };
  for (const Case& c : cases) {
    Counted counted;
    const lib::UniqueFd fd = file_with(c.bytes);
    EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(c.lines), kUnbounded, counted.read_at()),
              whole_then_kept(c.bytes, last_lines(c.lines)))
        << c.what;
    if (c.lines == 3) {
      EXPECT_LT(counted.bytes, c.bytes.size() / 2) << c.what;
    }
  }
  for (const std::string& bytes : {std::string(600000, ' '), blanks + std::string(400000, ' ') + "x\"a\""}) {
    const lib::UniqueFd fd = file_with(bytes);
    EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(2), kUnbounded), std::nullopt);
  }
}

TEST_F(SavedTextTail, WhatIsNoJsonStringGivesNothing) {
  const std::string lines = numbered_lines(60000);
  const std::string cases[] = {
      "",
      "42",
      "x" + model::write_json(lines),
      model::write_json(lines) + " x",
      model::write_json(lines).substr(0, 500000),            // no closing quote
      "\"" + lines.substr(0, 400000) + "\x01\\ntail\"",      // a raw control character
      "\"" + std::string(400000, 'a') + "\\nt\xff\xfe\"",    // not UTF-8
  };
  for (const std::string& bytes : cases) {
    const lib::UniqueFd fd = file_with(bytes);
    EXPECT_EQ(read_json_string_tail(fd.get(), last_lines(2), kUnbounded), std::nullopt) << bytes.substr(0, 40);
  }
}

}  // namespace
}  // namespace quorvane::storage
