// Arbitrary program output into the terminal core, with resizes between the
// pieces, then the text export and the screen render of the result.
//
// The same input fed one byte at a time (every sequence then takes the
// processor's general path) must leave the same screen, history, cursor and
// pen as fed in pieces, where the fast paths take what they can.
//
// Invariants beyond "no crash": after every step the cursor stays inside
// the grid and the scroll region inside the screen; at the end every row has
// the grid's width, the history stays within its bound, a wrap mark sits only on
// a row's last cell, and each cell's mark count matches its row's marks.
// The export and the render are valid UTF-8 whose only escapes are complete
// SGR sequences (ESC "[" digits and ";" then "m"), the cursor they report
// lies on one of their lines, and stripping the escapes leaves no ESC.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "lib/utf8.h"
#include "term/processor.h"
#include "term/terminal.h"
#include "term_export/export_text.h"
#include "term_export/screen_render.h"
#include "term_export/strip_ansi.h"

namespace qt = quorvane::term;
namespace qf = quorvane::fuzz;

namespace {

constexpr int kScrollback = 64;

void check_cursor(const qt::Terminal& t) {
  const qt::CursorPos c = t.cursor();
  qf::check(c.row >= 0 && c.row < t.screen_rows(), "cursor row outside the screen");
  qf::check(c.col >= 0 && c.col < t.cols(), "cursor column outside the screen");
  // The region is rows top .. bottom-1.
  qf::check(t.scroll_top() >= 0 && t.scroll_top() < t.scroll_bottom() && t.scroll_bottom() <= t.screen_rows(),
            "scroll region outside the screen");
  qf::check(t.history_size() >= 0 && t.history_size() <= kScrollback, "history beyond its bound");
}

void check_grid(const qt::Terminal& t) {
  check_cursor(t);
  for (int y = -std::min(t.history_size(), 8); y < t.screen_rows(); ++y) {
    const qt::Row& r = t.row(y);
    qf::check(r.cols() == t.cols(), "row width differs from the grid's");
    for (int x = 0; x < r.cols(); ++x) {
      const qt::Cell& cell = r[x];
      qf::check(static_cast<std::uint32_t>(cell.ch) <= 0x10ffffu, "cell holds no code point");
      if (x < r.cols() - 1) qf::check(!cell.has(qt::flags::kWrapline), "wrap mark before the row's end");
      qf::check(r.marks(x).size() == cell.marks, "cell mark count differs from its row's marks");
    }
  }
}

void check_escapes(const std::string& text, std::string_view what) {
  qf::check(quorvane::lib::is_valid_utf8(text), what, "not valid UTF-8");
  for (std::size_t i = text.find('\x1b'); i != std::string::npos; i = text.find('\x1b', i + 1)) {
    std::size_t j = i + 1;
    qf::check(j < text.size() && text[j] == '[', what, "ESC not followed by [");
    ++j;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
    qf::check(j < text.size() && text[j] == 'm', what, "escape sequence is not a complete SGR");
  }
  qf::check(quorvane::term_export::strip_ansi(text).find('\x1b') == std::string::npos, what,
            "ESC left after stripping");
}

void check_same(const qt::Terminal& a, const qt::Terminal& b) {
  qf::check(a.cursor() == b.cursor(), "byte by byte: cursor differs");
  qf::check(a.history_size() == b.history_size(), "byte by byte: history size differs");
  const qt::Pen pa = a.pen();
  const qt::Pen pb = b.pen();
  qf::check(pa.fg == pb.fg && pa.bg == pb.bg && pa.flags == pb.flags, "byte by byte: pen differs");
  for (int y = -a.history_size(); y < a.screen_rows(); ++y) {
    const qt::Row& ra = a.row(y);
    const qt::Row& rb = b.row(y);
    for (int x = 0; x < ra.cols(); ++x) {
      const qt::Cell& ca = ra[x];
      const qt::Cell& cb = rb[x];
      const bool same = (ca.ch == cb.ch || (ca.ch == 0 && cb.ch == U' ') || (ca.ch == U' ' && cb.ch == 0)) &&
                        ca.fg == cb.fg && ca.bg == cb.bg && ca.flags == cb.flags && ca.marks == cb.marks;
      qf::check(same, "byte by byte: cell differs");
    }
    qf::check(ra.all_marks().size() == rb.all_marks().size(), "byte by byte: marks differ");
    for (std::size_t k = 0; k < ra.all_marks().size(); ++k) {
      qf::check(ra.all_marks()[k].col == rb.all_marks()[k].col && ra.all_marks()[k].cp == rb.all_marks()[k].cp,
                "byte by byte: marks differ");
    }
  }
}

std::size_t count_lines(const std::string& text) {
  return text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void check_export(const qt::Terminal& t, std::size_t limit) {
  namespace qe = quorvane::term_export;
  const qe::ExportedText all = qe::export_text(t, std::nullopt);
  check_escapes(all.text, "text export");
  if (all.cursor) qf::check(all.cursor->line < std::max<std::size_t>(count_lines(all.text), 1), "export cursor past the lines");
  const qe::ExportedText some = qe::export_text(t, limit);
  check_escapes(some.text, "limited text export");
  const qe::ScreenRender r = qe::render_screen(t, limit);
  check_escapes(r.text, "screen render");
  qf::check(r.text.empty() || r.text.back() == '\n', "screen render row without its line end");
  const std::size_t rows = static_cast<std::size_t>(std::count(r.text.begin(), r.text.end(), '\n'));
  if (r.cursor) qf::check(r.cursor->row < rows, "render cursor past the rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int cols = in.ConsumeIntegralInRange<int>(1, 160);
  const int rows = in.ConsumeIntegralInRange<int>(1, 60);
  qt::Terminal term(cols, rows, nullptr, kScrollback);
  qt::Processor proc;
  qt::Terminal bytewise(cols, rows, nullptr, kScrollback);
  qt::Processor bytewise_proc;
  check_grid(term);
  while (in.remaining_bytes() > 0) {
    const std::uint8_t op = in.ConsumeIntegral<std::uint8_t>();
    if (op < 240) {
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 1024);
      const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(n);
      proc.advance(term, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
      for (const std::uint8_t& b : bytes) bytewise_proc.advance(bytewise, std::span<const std::uint8_t>(&b, 1));
    } else {
      const int new_cols = in.ConsumeIntegralInRange<int>(1, 160);
      const int new_rows = in.ConsumeIntegralInRange<int>(1, 60);
      term.resize(new_cols, new_rows);
      bytewise.resize(new_cols, new_rows);
    }
    check_cursor(term);
  }
  check_grid(term);
  check_same(term, bytewise);
  check_export(term, static_cast<std::size_t>(size % 97));
  return 0;
}
