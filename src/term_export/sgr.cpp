#include "term_export/sgr.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lib/utf8.h"

namespace quorvane::term_export {
namespace {

using term::Cell;
using term::Color;
using term::NamedColor;
namespace fl = term::flags;

// Every number an SGR sequence written here holds is below 256 (colour
// codes up to 107, indexes and RGB components up to 255): one table gives
// their decimal digits.
struct Decimal {
  char digits[3];
  std::uint8_t size;
};
constexpr std::array<Decimal, 256> make_decimals() {
  std::array<Decimal, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    Decimal& d = t[v];
    if (v >= 100) {
      d = Decimal{{static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                   static_cast<char>('0' + v % 10)}, 3};
    } else if (v >= 10) {
      d = Decimal{{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0}, 2};
    } else {
      d = Decimal{{static_cast<char>('0' + v), 0, 0}, 1};
    }
  }
  return t;
}
constexpr std::array<Decimal, 256> kDecimals = make_decimals();

// Writes `v` (below 256) in decimal. Three bytes are stored whatever its
// length; the room counted for every number is three digits.
char* put_number(char* p, unsigned v) {
  const Decimal& d = kDecimals[v];
  std::memcpy(p, d.digits, 3);
  return p + d.size;
}

char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The SGR parameters of a colour, without a separator in front.
char* put_color(char* p, Color c, bool foreground) {
  switch (c.kind) {
    case Color::Kind::Named: {
      const auto n = static_cast<unsigned>(c.name());
      const unsigned base = foreground ? 30 : 40;
      if (n <= static_cast<unsigned>(NamedColor::White)) return put_number(p, base + n);
      if (n <= static_cast<unsigned>(NamedColor::BrightWhite)) return put_number(p, base + 60 + (n - 8));
      if (n >= static_cast<unsigned>(NamedColor::DimBlack) && n <= static_cast<unsigned>(NamedColor::DimWhite)) {
        return put_number(p, base + (n - static_cast<unsigned>(NamedColor::DimBlack)));
      }
      // Default foreground and background, cursor, bright and dim foreground.
      return put_number(p, base + 9);
    }
    case Color::Kind::Indexed:
      p = put_text(p, foreground ? "38;5;" : "48;5;");
      return put_number(p, c.index());
    case Color::Kind::Rgb:
      p = put_text(p, foreground ? "38;2;" : "48;2;");
      p = put_number(p, c.red());
      *p++ = ';';
      p = put_number(p, c.green());
      *p++ = ';';
      return put_number(p, c.blue());
  }
  return p;
}

// The room one cell takes at most: ESC "[", "0", six flags, an RGB
// foreground and an RGB background (";38;2;255;255;255" each), "m", and a
// character of four bytes: 2 + 1 + 12 + 17 + 17 + 1 + 4 = 54.
constexpr std::size_t kCellBytes = 56;
// The end of a row: the switch back to the default ("ESC[39;49m") and
// ESC "[0m".
constexpr std::size_t kRowEndBytes = 16;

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
char* switch_style(char* out, Style& state, const Cell& cell) {
  char* const params = out + 2;  // after ESC "["
  char* p = params;
  if ((state.flags & fl::kRendition & ~cell.flags) != 0) {
    *p++ = '0';
    state = Style{};
  }
  if ((cell.flags & fl::kRendition & ~state.flags) != 0) {
    for (const FlagParam& fp : kFlagParams) {
      if ((cell.flags & fp.flag) != 0 && (state.flags & fp.flag) == 0) {
        if (p != params) *p++ = ';';
        *p++ = fp.param;
      }
    }
  }
  if (cell.fg != state.fg) {
    if (p != params) *p++ = ';';
    p = put_color(p, cell.fg, true);
  }
  if (cell.bg != state.bg) {
    if (p != params) *p++ = ';';
    p = put_color(p, cell.bg, false);
  }
  state = Style{cell.fg, cell.bg, cell.flags};
  if (p == params) return out;
  out[0] = '\x1b';
  out[1] = '[';
  *p++ = 'm';
  return p;
}

// The most bytes put_row writes for a row of `cols` cells.
std::size_t row_text_bound(int cols) {
  return static_cast<std::size_t>(cols > 0 ? cols : 0) * kCellBytes + kRowEndBytes;
}

// Writes the row's text at `out`, which has room for row_text_bound(cols)
// bytes; returns the end.
char* put_row(char* out, const term::Row& row) {
  Style state;
  const int cols = row.cols();
  const int occupied = row.occupied() < cols ? row.occupied() : cols;
  for (int col = 0; col < occupied; ++col) {
    const Cell& cell = row[col];
    if (cell.has(fl::kWideCharSpacer)) continue;
    if (cell.is_default_blank() && state.is_default()) {
      *out++ = ' ';
      continue;
    }
    if (!state.same_as(cell)) out = switch_style(out, state, cell);
    out = lib::put_utf8(out, cell.ch == 0 ? U' ' : cell.ch);
  }
  // Every cell past the occupied part is a default blank: the first one
  // brings the style back to the default, the rest are plain spaces, which
  // every caller trims from the row's end (a row with cells past its occupied
  // part carries no wrap mark, so it is always trimmed).
  if (occupied < cols && !state.is_default()) {
    static constexpr Cell kBlank{};
    out = switch_style(out, state, kBlank);
  }
  if (!state.is_default()) out = put_text(out, "\x1b[0m");
  return out;
}

}  // namespace

void write_sgr_color(std::string& params, Color c, bool foreground) {
  if (!params.empty()) params.push_back(';');
  char buf[24];
  params.append(buf, static_cast<std::size_t>(put_color(buf, c, foreground) - buf));
}

std::string_view RowTextBuffer::write(const term::Row& row) {
  const std::size_t need = row_text_bound(row.cols());
  if (need > size_) {
    buf_.reset(new char[need]);
    size_ = need;
  }
  return std::string_view(buf_.get(), static_cast<std::size_t>(put_row(buf_.get(), row) - buf_.get()));
}

}  // namespace quorvane::term_export
