/*
 * Builds byte payloads for a terminal throughput benchmark by repeating one unit per builder until
 * the buffer reaches the requested size. Each builder reserves the size plus a margin at least as
 * long as its longest unit, so the final append that overshoots fits without a reallocation. The
 * SGR, cursor and paste builders vary their units only through local counters or a fixed-seed
 * xorshift state, so a given size always yields the same bytes.
 */
#include "term_bench/payloads.h"

#include <string_view>

#include <fmt/format.h>

namespace quorvane::term_bench {

namespace {

constexpr std::string_view kScrollingLine = "The quick brown fox jumps over the lazy dog 0123456789\r\n";
// 你好世界 café ┌─┤▌▎ résumé ✅❌⚠️ ありがとう 日本語テスト, CR, LF (93 bytes).
constexpr std::string_view kUnicodeLine =
    "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c caf\xc3\xa9 "
    "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\xa4\xe2\x96\x8c\xe2\x96\x8e "
    "r\xc3\xa9sum\xc3\xa9 "
    "\xe2\x9c\x85\xe2\x9d\x8c\xe2\x9a\xa0\xef\xb8\x8f "
    "\xe3\x81\x82\xe3\x82\x8a\xe3\x81\x8c\xe3\x81\xa8\xe3\x81\x86 "
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88\r\n";
static_assert(kUnicodeLine.size() == 93);

// Each margin covers one unit: 56 is the scrolling line's length and 93 the unicode line's, the
// longest SGR cell with its line end is 26 bytes, a cursor unit at row 24 is 19, and a paste line
// is 204.
constexpr std::size_t kMarginScrolling = 56;
constexpr std::size_t kMarginUnicode = 93;
constexpr std::size_t kMarginSgr = 64;
constexpr std::size_t kMarginCursor = 64;
constexpr std::size_t kMarginPaste = 256;

constexpr int kCellsPerLine = 80;
constexpr int kCursorRows = 24;
constexpr int kPasteChars = 200;
constexpr std::uint64_t kXorshiftSeed = 0x9e3779b97f4a7c15ULL;

void append(Payload& p, std::string_view s) { p.insert(p.end(), s.begin(), s.end()); }

// Appends a formatted unit without a temporary string.
template <class... Args>
void append_fmt(Payload& p, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(p), f, std::forward<Args>(args)...);
}

}  // namespace

Payload bench_payload_scrolling(std::size_t size) {
  Payload p;
  p.reserve(size + kMarginScrolling);
  while (p.size() < size) append(p, kScrollingLine);
  return p;
}

Payload bench_payload_sgr_dense(std::size_t size) {
  Payload p;
  p.reserve(size + kMarginSgr);
  std::uint8_t r = 0, g = 0, b = 0;
  std::uint64_t cell = 1;
  while (p.size() < size) {
    append_fmt(p, "\x1b[38;2;{};{};{}mX", r, g, b);
    // cell starts at 1, so the reset and line end follow the 80th cell, the 160th, and so on.
    if (cell % kCellsPerLine == 0) append(p, "\x1b[0m\r\n");
    ++cell;
    // The casts wrap each component modulo 256: after 37 cells r is 259 mod 256 = 3.
    r = static_cast<std::uint8_t>(r + 7);
    g = static_cast<std::uint8_t>(g + 13);
    b = static_cast<std::uint8_t>(b + 17);
  }
  // This reset is appended even when size is 0, so this payload is never empty.
  append(p, "\x1b[0m");
  return p;
}

Payload bench_payload_unicode(std::size_t size) {
  Payload p;
  p.reserve(size + kMarginUnicode);
  while (p.size() < size) append(p, kUnicodeLine);
  return p;
}

Payload bench_payload_cursor_motion(std::size_t size) {
  Payload p;
  p.reserve(size + kMarginCursor);
  int row = 1;
  while (p.size() < size) {
    append_fmt(p, "\x1b[{};1H\x1b[2KrowdataX", row);
    row = row == kCursorRows ? 1 : row + 1;
  }
  return p;
}

Payload bench_payload_paste_random(std::size_t size) {
  Payload p;
  p.reserve(size + kMarginPaste);
  std::uint64_t state = kXorshiftSeed;
  while (p.size() < size) {
    append(p, "# ");
    for (int i = 0; i < kPasteChars; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // 33 + state % 94 keeps each byte in 33..126, printable ASCII without the space.
      p.push_back(static_cast<std::uint8_t>(33 + state % 94));
    }
    append(p, "\r\n");
  }
  return p;
}

}  // namespace quorvane::term_bench
