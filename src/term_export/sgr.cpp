#include "term_export/sgr.h"

#include <cstdint>

#include "lib/utf8.h"

namespace quorvane::term_export {
namespace {

using term::Cell;
using term::Color;
using term::NamedColor;
namespace fl = term::flags;

void append_uint(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// The rendition flags in the order their parameters are written.
struct FlagParam {
  std::uint16_t flag;
  char param;
};
constexpr FlagParam kFlagParams[] = {
    {fl::kBold, '1'},    {fl::kDim, '2'},    {fl::kItalic, '3'},   {fl::kUnderline, '4'},
    {fl::kInverse, '7'}, {fl::kHidden, '8'}, {fl::kStrikeout, '9'},
};

struct Style {
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t flags = 0;

  bool is_default() const { return flags == 0 && fg == Color::default_fg() && bg == Color::default_bg(); }
  bool same_as(const Cell& c) const { return flags == c.flags && fg == c.fg && bg == c.bg; }
};

// Moves the style state to the cell's style, writing the SGR sequence that
// does it (nothing when only flags without a parameter changed).
void switch_style(std::string& out, Style& state, const Cell& cell, std::string& params) {
  params.clear();
  if ((state.flags & fl::kRendition & ~cell.flags) != 0) {
    params.push_back('0');
    state = Style{};
  }
  for (const FlagParam& fp : kFlagParams) {
    if ((cell.flags & fp.flag) != 0 && (state.flags & fp.flag) == 0) {
      if (!params.empty()) params.push_back(';');
      params.push_back(fp.param);
    }
  }
  if (cell.fg != state.fg) write_sgr_color(params, cell.fg, true);
  if (cell.bg != state.bg) write_sgr_color(params, cell.bg, false);
  state = Style{cell.fg, cell.bg, cell.flags};
  if (!params.empty()) {
    out += "\x1b[";
    out += params;
    out.push_back('m');
  }
}

}  // namespace

void write_sgr_color(std::string& params, Color c, bool foreground) {
  if (!params.empty()) params.push_back(';');
  switch (c.kind) {
    case Color::Kind::Named: {
      const auto n = static_cast<unsigned>(c.name());
      const unsigned base = foreground ? 30 : 40;
      if (n <= static_cast<unsigned>(NamedColor::White)) {
        append_uint(params, base + n);
      } else if (n <= static_cast<unsigned>(NamedColor::BrightWhite)) {
        append_uint(params, base + 60 + (n - 8));
      } else if (n >= static_cast<unsigned>(NamedColor::DimBlack) && n <= static_cast<unsigned>(NamedColor::DimWhite)) {
        append_uint(params, base + (n - static_cast<unsigned>(NamedColor::DimBlack)));
      } else {
        // Default foreground and background, cursor, bright and dim foreground.
        append_uint(params, base + 9);
      }
      return;
    }
    case Color::Kind::Indexed:
      params += foreground ? "38;5;" : "48;5;";
      append_uint(params, c.index());
      return;
    case Color::Kind::Rgb:
      params += foreground ? "38;2;" : "48;2;";
      append_uint(params, c.red());
      params.push_back(';');
      append_uint(params, c.green());
      params.push_back(';');
      append_uint(params, c.blue());
      return;
  }
}

void write_row(std::string& out, const term::Row& row) {
  Style state;
  std::string params;
  const int cols = row.cols();
  const int occupied = row.occupied() < cols ? row.occupied() : cols;
  for (int col = 0; col < occupied; ++col) {
    const Cell& cell = row[col];
    if (cell.has(fl::kWideCharSpacer)) continue;
    if (cell.is_default_blank() && state.is_default()) {
      out.push_back(' ');
      continue;
    }
    if (!state.same_as(cell)) switch_style(out, state, cell, params);
    lib::append_utf8(out, cell.ch == 0 ? U' ' : cell.ch);
  }
  // Every cell past the occupied part is a default blank: the first one
  // brings the style back to the default, the rest are plain spaces, which
  // every caller trims from the row's end (a row with cells past its occupied
  // part carries no wrap mark, so it is always trimmed).
  if (occupied < cols && !state.is_default()) {
    static constexpr Cell kBlank{};
    switch_style(out, state, kBlank, params);
  }
  if (!state.is_default()) out += "\x1b[0m";
}

}  // namespace quorvane::term_export
