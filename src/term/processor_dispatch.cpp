// The processor's dispatch: escape, CSI (SGR included) and OSC sequences
// turned into Terminal operations.
#include <algorithm>
#include <string>
#include <string_view>

#include "term/processor.h"
#include "term/sgr_code.h"

namespace quorvane::term {

void Processor::esc_dispatch(Terminal& t, std::uint8_t final) {
  if (inter_overflow_) return;
  if (ninter_ == 0) {
    switch (final) {
      case 'D': t.linefeed(); break;
      case 'E': t.newline(); break;
      case 'H': t.set_tab_stop(); break;
      case 'M': t.reverse_index(); break;
      case 'Z': t.identify(0); break;
      case '7': t.save_cursor(); break;
      case '8': t.restore_cursor(); break;
      case 'c': t.reset(); break;
      default: break;
    }
    return;
  }
  if (ninter_ != 1) return;
  const std::uint8_t i = inter_[0];
  if (i == '#' && final == '8') {
    t.decaln();
    return;
  }
  int slot = -1;
  switch (i) {
    case '(': slot = 0; break;
    case ')': slot = 1; break;
    case '*': slot = 2; break;
    case '+': slot = 3; break;
    default: return;
  }
  if (final == '0') t.designate_charset(slot, Charset::SpecialGraphics);
  else if (final == 'B') t.designate_charset(slot, Charset::Ascii);
}

void Processor::csi_dispatch(Terminal& t, std::uint8_t final) {
  if (params_overflow_ || inter_overflow_) return;
  std::uint8_t marker = 0;
  std::uint8_t inter = 0;
  for (int i = 0; i < ninter_; ++i) {
    const std::uint8_t c = inter_[i];
    if (c >= 0x3c && c <= 0x3f) {
      if (marker != 0 || i != 0) return;
      marker = c;
    } else {
      if (inter != 0) return;
      inter = c;
    }
  }
  const int p0 = param(0, 1);
  if (inter == 0 && marker == 0) {
    switch (final) {
      case '@': t.insert_blank(p0); return;
      case 'A': t.move_up(p0); return;
      case 'B':
      case 'e': t.move_down(p0); return;
      case 'C':
      case 'a': t.move_forward(p0); return;
      case 'D': t.move_backward(p0); return;
      case 'E': t.move_down(p0, true); return;
      case 'F': t.move_up(p0, true); return;
      case 'G':
      case '`': t.goto_col(p0 - 1); return;
      case 'H':
      case 'f': t.goto_pos(p0 - 1, param(1, 1) - 1); return;
      case 'I': t.tab(p0); return;
      case 'J': t.erase_display(param(0, 0)); return;
      case 'K': t.erase_line(param(0, 0)); return;
      case 'L': t.insert_lines(p0); return;
      case 'M': t.delete_lines(p0); return;
      case 'P': t.delete_chars(p0); return;
      case 'S': t.scroll_up(p0); return;
      case 'T':
        if (nparams_ <= 1) t.scroll_down(p0);
        return;
      case 'X': t.erase_chars(p0); return;
      case 'Z': t.back_tab(p0); return;
      case 'b': t.repeat_last(p0); return;
      case 'c':
        if (param(0, 0) == 0) t.identify(0);
        return;
      case 'd': t.goto_row(p0 - 1); return;
      case 'g': t.clear_tab_stop(param(0, 0)); return;
      case 'h':
      case 'l':
        for (int i = 0; i < nparams_; ++i) t.set_mode(params_[i], final == 'h');
        return;
      case 'm': sgr(t); return;
      case 'n': t.device_status(param(0, 0)); return;
      case 'r': t.set_scroll_region(param(0, 0), param(1, 0)); return;
      case 's': t.save_cursor(); return;
      case 'u': t.restore_cursor(); return;
      case 't':
        switch (param(0, 0)) {
          case 14: t.text_area_size_pixels(); break;
          case 18: t.text_area_size_chars(); break;
          default: break;
        }
        return;
      default: return;
    }
  }
  if (marker == '?' && inter == 0) {
    switch (final) {
      case 'h':
      case 'l':
        for (int i = 0; i < nparams_; ++i) t.set_private_mode(params_[i], final == 'h');
        return;
      case 'J': t.erase_display(param(0, 0)); return;
      case 'K': t.erase_line(param(0, 0)); return;
      case 'n':
        if (param(0, 0) == 6) t.device_status(6);
        return;
      default: return;
    }
  }
  if (marker == '>' && inter == 0 && final == 'c' && param(0, 0) == 0) {
    t.identify('>');
    return;
  }
  if (inter == '$' && final == 'p' && (marker == 0 || marker == '?')) {
    t.report_mode(param(0, 0), marker == '?');
    return;
  }
  if (inter == '!' && marker == 0 && final == 'p') {
    t.soft_reset();
    return;
  }
}

void Processor::sgr(Terminal& t) {
  Pen pen = t.pen();
  apply_sgr(pen);
  t.set_pen(pen);
}

void Processor::apply_sgr(Pen& pen) const {
  if (nparams_ == 0) {
    apply_sgr_code(pen, 0);
    return;
  }
  using namespace flags;
  int i = 0;
  while (i < nparams_) {
    // The group: this parameter and its ':' sub-parameters.
    int n = 1;
    while (i + n < nparams_ && (sub_mask_ & (1u << (i + n)))) ++n;
    const int v = params_[i];
    int consumed = n;
    switch (v) {
      case 4: {
        if (n == 1) {
          apply_sgr_code(pen, v);
          break;
        }
        const std::uint16_t style = [&]() -> std::uint16_t {
          switch (params_[i + 1]) {
            case 0: return 0;
            case 2: return kDoubleUnderline;
            case 3: return kUndercurl;
            case 4: return kDottedUnderline;
            case 5: return kDashedUnderline;
            default: return kUnderline;
          }
        }();
        pen.flags = static_cast<std::uint16_t>((pen.flags & ~kAllUnderlines) | style);
        break;
      }
      case 38:
      case 48:
      case 58: {
        Color c;
        bool ok = false;
        if (n > 1) {
          // Colon form: 38:5:n, 38:2:r:g:b or 38:2:cs:r:g:b.
          const int kind = params_[i + 1];
          if (kind == 5 && n >= 3) {
            c = Color::indexed(static_cast<std::uint8_t>(std::min<int>(params_[i + 2], 255)));
            ok = params_[i + 2] <= 255;
          } else if (kind == 2 && n >= 5) {
            const int o = n >= 6 ? i + 3 : i + 2;
            ok = params_[o] <= 255 && params_[o + 1] <= 255 && params_[o + 2] <= 255;
            c = Color::rgb(static_cast<std::uint8_t>(params_[o]), static_cast<std::uint8_t>(params_[o + 1]),
                           static_cast<std::uint8_t>(params_[o + 2]));
          }
        } else if (i + 1 < nparams_) {
          // Semicolon form: 38;5;n or 38;2;r;g;b.
          const int kind = params_[i + 1];
          if (kind == 5 && i + 2 < nparams_) {
            ok = params_[i + 2] <= 255;
            c = Color::indexed(static_cast<std::uint8_t>(std::min<int>(params_[i + 2], 255)));
            consumed = 3;
          } else if (kind == 2 && i + 4 < nparams_) {
            ok = params_[i + 2] <= 255 && params_[i + 3] <= 255 && params_[i + 4] <= 255;
            c = Color::rgb(static_cast<std::uint8_t>(params_[i + 2]), static_cast<std::uint8_t>(params_[i + 3]),
                           static_cast<std::uint8_t>(params_[i + 4]));
            consumed = 5;
          } else {
            // Unknown colour form: the rest of the sequence is not trusted.
            return;
          }
        }
        if (ok) {
          if (v == 38) pen.fg = c;
          else if (v == 48) pen.bg = c;
        }
        break;
      }
      default:
        // Sub-parameters, if any, add nothing to these codes.
        apply_sgr_code(pen, v);
        break;
    }
    i += consumed;
  }
}

void Processor::osc_dispatch(Terminal& t) {
  const std::string& s = osc_;
  const std::size_t semi = s.find(';');
  const std::string_view code(s.data(), semi == std::string::npos ? s.size() : semi);
  const std::string_view rest =
      semi == std::string::npos ? std::string_view() : std::string_view(s).substr(semi + 1);
  if (code == "0" || code == "2") {
    if (semi == std::string::npos) return;
    t.set_title(std::string(rest));
    return;
  }
  if (code == "4") {
    // Pairs of index and colour; "?" asks for the colour.
    std::string_view r = rest;
    while (!r.empty()) {
      const std::size_t a = r.find(';');
      if (a == std::string_view::npos) return;
      const std::string_view idx = r.substr(0, a);
      r = r.substr(a + 1);
      const std::size_t b = r.find(';');
      const std::string_view spec = r.substr(0, b);
      r = b == std::string_view::npos ? std::string_view() : r.substr(b + 1);
      int index = 0;
      bool num = !idx.empty() && idx.size() <= 3;
      for (char c : idx) {
        if (!num) break;  // a long index would overflow
        if (c < '0' || c > '9') num = false;
        else index = index * 10 + (c - '0');
      }
      if (num && index <= 255 && spec == "?") t.color_request(index);
    }
    return;
  }
  if (code == "10" || code == "11" || code == "12") {
    int which = code[1] - '0';
    std::string_view r = rest;
    while (which <= 2) {
      const std::size_t b = r.find(';');
      const std::string_view spec = r.substr(0, b);
      if (spec == "?") t.color_request(256 + which);
      if (b == std::string_view::npos) break;
      r = r.substr(b + 1);
      ++which;
    }
    return;
  }
  if (code == "52") {
    const std::size_t b = rest.find(';');
    if (b == std::string_view::npos) return;
    const std::string_view sel = rest.substr(0, b);
    const std::string_view data = rest.substr(b + 1);
    const int selector = sel.empty() ? 'c' : static_cast<unsigned char>(sel[0]);
    if (data == "?") t.clipboard_load(selector);
    else t.clipboard_store(selector, std::string(data));
    return;
  }
}

}  // namespace quorvane::term
