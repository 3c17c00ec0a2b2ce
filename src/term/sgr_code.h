// SGR codes that take no further parameters, applied to a pen. Shared by the
// general SGR dispatch and the processor's fast path for plain SGR sequences,
// so the two cannot disagree.
#pragma once

#include "term/cell.h"
#include "term/color.h"

namespace quorvane::term {

// Applies SGR code `v` given without sub-parameters. The colour introducers
// (38, 48, 58) read the parameters after them and are left to the caller;
// here, like every code without a meaning, they change nothing.
inline void apply_sgr_code(Pen& pen, int v) {
  using namespace flags;
  auto set = [&pen](std::uint16_t on, std::uint16_t off) {
    pen.flags = static_cast<std::uint16_t>((pen.flags & ~off) | on);
  };
  switch (v) {
    case 0: pen = Pen{}; break;
    case 1: set(kBold, 0); break;
    case 2: set(kDim, 0); break;
    case 3: set(kItalic, 0); break;
    case 4: set(kUnderline, kAllUnderlines); break;
    case 7: set(kInverse, 0); break;
    case 8: set(kHidden, 0); break;
    case 9: set(kStrikeout, 0); break;
    case 21: set(kDoubleUnderline, kAllUnderlines); break;
    case 22: set(0, kBold | kDim); break;
    case 23: set(0, kItalic); break;
    case 24: set(0, kAllUnderlines); break;
    case 27: set(0, kInverse); break;
    case 28: set(0, kHidden); break;
    case 29: set(0, kStrikeout); break;
    case 39: pen.fg = Color::default_fg(); break;
    case 49: pen.bg = Color::default_bg(); break;
    default:
      if (v >= 30 && v <= 37) pen.fg = Color::named(static_cast<NamedColor>(v - 30));
      else if (v >= 40 && v <= 47) pen.bg = Color::named(static_cast<NamedColor>(v - 40));
      else if (v >= 90 && v <= 97) pen.fg = Color::named(static_cast<NamedColor>(v - 90 + 8));
      else if (v >= 100 && v <= 107) pen.bg = Color::named(static_cast<NamedColor>(v - 100 + 8));
      break;
  }
}

}  // namespace quorvane::term
