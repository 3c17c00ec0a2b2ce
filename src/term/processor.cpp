#include "term/processor.h"

#include <algorithm>

namespace quorvane::term {

namespace {

enum State : std::uint8_t {
  kGround,
  kEscape,
  kEscInter,
  kCsiEntry,
  kCsiParam,
  kCsiInter,
  kCsiIgnore,
  kDcsEntry,
  kDcsParam,
  kDcsInter,
  kDcsPass,
  kDcsIgnore,
  kOsc,
  kSosPmApc,
  kStateCount,
};

enum Action : std::uint8_t {
  kNone,
  kExecute,
  kClear,  // enter the escape state afresh
  kCollect,
  kParam,
  kEscDispatch,
  kCsiDispatch,
  kOscPut,
  kOscEnd,
};

constexpr std::uint8_t pack(Action a, State s) { return static_cast<std::uint8_t>((a << 4) | s); }

struct Table {
  std::uint8_t t[kStateCount][256];
};

constexpr void range(Table& tb, State s, int lo, int hi, Action a, State next) {
  for (int b = lo; b <= hi; ++b) tb.t[s][b] = pack(a, next);
}

// C0 bytes other than CAN, SUB and ESC (handled for every state below).
constexpr void c0(Table& tb, State s, Action a, State next) {
  range(tb, s, 0x00, 0x17, a, next);
  range(tb, s, 0x19, 0x19, a, next);
  range(tb, s, 0x1c, 0x1f, a, next);
}

constexpr Table build_table() {
  Table tb{};
  for (int s = 0; s < kStateCount; ++s) range(tb, static_cast<State>(s), 0, 255, kNone, static_cast<State>(s));

  // Escape
  c0(tb, kEscape, kExecute, kEscape);
  range(tb, kEscape, 0x20, 0x2f, kCollect, kEscInter);
  range(tb, kEscape, 0x30, 0x7e, kEscDispatch, kGround);
  range(tb, kEscape, 'P', 'P', kNone, kDcsEntry);
  range(tb, kEscape, 'X', 'X', kNone, kSosPmApc);
  range(tb, kEscape, '^', '_', kNone, kSosPmApc);
  range(tb, kEscape, '[', '[', kNone, kCsiEntry);
  range(tb, kEscape, ']', ']', kNone, kOsc);
  // Escape intermediate
  c0(tb, kEscInter, kExecute, kEscInter);
  range(tb, kEscInter, 0x20, 0x2f, kCollect, kEscInter);
  range(tb, kEscInter, 0x30, 0x7e, kEscDispatch, kGround);
  // CSI entry
  c0(tb, kCsiEntry, kExecute, kCsiEntry);
  range(tb, kCsiEntry, 0x20, 0x2f, kCollect, kCsiInter);
  range(tb, kCsiEntry, 0x30, 0x3b, kParam, kCsiParam);
  range(tb, kCsiEntry, 0x3c, 0x3f, kCollect, kCsiParam);
  range(tb, kCsiEntry, 0x40, 0x7e, kCsiDispatch, kGround);
  // CSI parameters
  c0(tb, kCsiParam, kExecute, kCsiParam);
  range(tb, kCsiParam, 0x20, 0x2f, kCollect, kCsiInter);
  range(tb, kCsiParam, 0x30, 0x3b, kParam, kCsiParam);
  range(tb, kCsiParam, 0x3c, 0x3f, kNone, kCsiIgnore);
  range(tb, kCsiParam, 0x40, 0x7e, kCsiDispatch, kGround);
  // CSI intermediate
  c0(tb, kCsiInter, kExecute, kCsiInter);
  range(tb, kCsiInter, 0x20, 0x2f, kCollect, kCsiInter);
  range(tb, kCsiInter, 0x30, 0x3f, kNone, kCsiIgnore);
  range(tb, kCsiInter, 0x40, 0x7e, kCsiDispatch, kGround);
  // CSI ignore
  c0(tb, kCsiIgnore, kExecute, kCsiIgnore);
  range(tb, kCsiIgnore, 0x40, 0x7e, kNone, kGround);
  // DCS: parsed for its end only; its content is ignored.
  range(tb, kDcsEntry, 0x20, 0x2f, kNone, kDcsInter);
  range(tb, kDcsEntry, 0x30, 0x3f, kNone, kDcsParam);
  range(tb, kDcsEntry, 0x40, 0x7e, kNone, kDcsPass);
  range(tb, kDcsParam, 0x20, 0x2f, kNone, kDcsInter);
  range(tb, kDcsParam, 0x40, 0x7e, kNone, kDcsPass);
  range(tb, kDcsInter, 0x30, 0x3f, kNone, kDcsIgnore);
  range(tb, kDcsInter, 0x40, 0x7e, kNone, kDcsPass);
  // OSC
  range(tb, kOsc, 0x07, 0x07, kOscEnd, kGround);
  range(tb, kOsc, 0x20, 0xff, kOscPut, kOsc);

  // Anywhere: CAN and SUB end a sequence, ESC starts a new one.
  for (int s = kEscape; s < kStateCount; ++s) {
    tb.t[s][0x18] = pack(kExecute, kGround);
    tb.t[s][0x1a] = pack(kExecute, kGround);
    tb.t[s][0x1b] = pack(kClear, kEscape);
  }
  return tb;
}

constexpr Table kTable = build_table();

constexpr Color kNamed(int n) { return Color::named(static_cast<NamedColor>(n)); }

}  // namespace

Processor::Processor() : state_(kGround) {}

void Processor::clear() {
  nparams_ = 0;
  sub_mask_ = 0;
  cur_param_ = 0;
  param_started_ = false;
  params_overflow_ = false;
  ninter_ = 0;
  inter_overflow_ = false;
  next_is_sub_ = false;
}

void Processor::push_param() {
  if (nparams_ >= kMaxParams) {
    params_overflow_ = true;
    return;
  }
  params_[nparams_] = static_cast<std::uint16_t>(cur_param_);
  if (next_is_sub_) sub_mask_ |= 1u << nparams_;
  ++nparams_;
}

void Processor::param_byte(std::uint8_t b) {
  if (b <= '9') {
    cur_param_ = std::min<std::uint32_t>(cur_param_ * 10 + (b - '0'), 65535);
    param_started_ = true;
    return;
  }
  // ';' or ':'
  push_param();
  next_is_sub_ = (b == ':');
  cur_param_ = 0;
  param_started_ = true;
}

void Processor::finish_params() {
  if (param_started_) push_param();
  param_started_ = false;
}

int Processor::param(int i, int fallback) const {
  if (i >= nparams_ || params_[i] == 0) return fallback;
  return params_[i];
}

void Processor::execute(Terminal& t, std::uint8_t b) {
  switch (b) {
    case 0x07: t.bell(); break;
    case 0x08: t.backspace(); break;
    case 0x09: t.tab(1); break;
    case 0x0a:
    case 0x0b:
    case 0x0c: t.linefeed(); break;
    case 0x0d: t.carriage_return(); break;
    case 0x0e: t.shift_charset(1); break;
    case 0x0f: t.shift_charset(0); break;
    default: break;
  }
}

std::size_t Processor::advance(Terminal& t, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state_ == kGround) {
      if (utf8_need_ > 0) {
        p = ground_utf8(t, p, end);
        continue;
      }
      // Fast path: a run of printable ASCII.
      const std::uint8_t* q = p;
      while (q < end && static_cast<std::uint8_t>(*q - 0x20) < 0x5f) ++q;
      if (q != p) {
        t.print_ascii(p, static_cast<std::size_t>(q - p));
        p = q;
        if (p == end) break;
      }
      const std::uint8_t b = *p;
      if (b < 0x20) {
        ++p;
        if (b == 0x1b) {
          clear();
          if (p < end && *p == '[') {
            p = csi_fast(t, p + 1, end);
          } else {
            state_ = kEscape;
          }
        } else if (b == 0x0d && p < end && *p == 0x0a) {
          t.carriage_return();
          t.linefeed();
          ++p;
        } else {
          execute(t, b);
        }
        continue;
      }
      if (b == 0x7f) {
        ++p;
        continue;
      }
      p = ground_utf8(t, p, end);
      continue;
    }

    const std::uint8_t b = *p++;
    const std::uint8_t e = kTable.t[state_][b];
    const Action action = static_cast<Action>(e >> 4);
    const State next = static_cast<State>(e & 15);
    const State prev = static_cast<State>(state_);
    switch (action) {
      case kNone:
        break;
      case kExecute:
        execute(t, b);
        break;
      case kClear:
        clear();
        break;
      case kCollect:
        if (ninter_ < kMaxIntermediates) inter_[ninter_++] = b;
        else inter_overflow_ = true;
        break;
      case kParam:
        param_byte(b);
        break;
      case kEscDispatch:
        esc_dispatch(t, b);
        break;
      case kCsiDispatch:
        finish_params();
        csi_dispatch(t, b);
        break;
      case kOscPut:
        if (osc_.size() < kMaxOscBytes) osc_.push_back(static_cast<char>(b));
        break;
      case kOscEnd:
        break;
    }
    if (prev == kOsc && next != kOsc) osc_dispatch(t);
    if (next == kOsc && prev != kOsc) osc_.clear();
    state_ = next;
  }
  return bytes.size();
}

// Parses a CSI sequence whose parameters are digits, ';' and ':' directly
// from the buffer (p is just past ESC '['). Anything else (a private marker,
// an intermediate, a control, the end of the buffer) hands over to the state
// machine where the fast parse stopped.
const std::uint8_t* Processor::csi_fast(Terminal& t, const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* const begin = p;
  while (p < end) {
    const std::uint8_t c = *p;
    if (c >= '0' && c <= '9') {
      cur_param_ = std::min<std::uint32_t>(cur_param_ * 10 + (c - '0'), 65535);
      param_started_ = true;
      ++p;
    } else if (c == ';' || c == ':') {
      param_byte(c);
      ++p;
    } else {
      break;
    }
  }
  if (p < end && *p >= 0x40 && *p <= 0x7e) {
    finish_params();
    csi_dispatch(t, *p);
    state_ = kGround;
    return p + 1;
  }
  state_ = p != begin ? kCsiParam : kCsiEntry;
  return p;
}

// Decodes UTF-8 in the ground state from p (a lead byte, or continuation
// bytes of a character begun in an earlier call) and prints the characters.
const std::uint8_t* Processor::ground_utf8(Terminal& t, const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    const std::uint8_t b = *p;
    if (utf8_need_ == 0 && b >= 0xc2) {
      // Whole characters inside the buffer are decoded in one step.
      const std::ptrdiff_t left = end - p;
      if (b <= 0xdf) {
        if (left >= 2 && (p[1] & 0xc0) == 0x80) {
          t.print((static_cast<char32_t>(b & 0x1f) << 6) | (p[1] & 0x3f));
          p += 2;
          continue;
        }
      } else if (b <= 0xef) {
        if (left >= 3 && (p[1] & 0xc0) == 0x80 && (p[2] & 0xc0) == 0x80) {
          const char32_t cp =
              (static_cast<char32_t>(b & 0x0f) << 12) | (static_cast<char32_t>(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
          t.print(cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff) ? U'\uFFFD' : cp);
          p += 3;
          continue;
        }
      } else if (b <= 0xf4) {
        if (left >= 4 && (p[1] & 0xc0) == 0x80 && (p[2] & 0xc0) == 0x80 && (p[3] & 0xc0) == 0x80) {
          const char32_t cp = (static_cast<char32_t>(b & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3f) << 12) |
                              (static_cast<char32_t>(p[2] & 0x3f) << 6) | (p[3] & 0x3f);
          t.print(cp < 0x10000 || cp > 0x10ffff ? U'\uFFFD' : cp);
          p += 4;
          continue;
        }
      }
    }
    if (utf8_need_ > 0) {
      if ((b & 0xc0) != 0x80) {
        // Truncated sequence: a replacement character, then the byte anew.
        utf8_need_ = 0;
        t.print(U'\uFFFD');
        return p;
      }
      utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3f);
      ++p;
      if (--utf8_need_ == 0) {
        char32_t cp = utf8_cp_;
        if (cp < utf8_min_ || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = U'\uFFFD';
        t.print(cp);
      }
      continue;
    }
    if (b < 0x80) return p;
    ++p;
    if (b >= 0xc2 && b <= 0xdf) {
      utf8_cp_ = b & 0x1f;
      utf8_need_ = 1;
      utf8_min_ = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
      utf8_cp_ = b & 0x0f;
      utf8_need_ = 2;
      utf8_min_ = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
      utf8_cp_ = b & 0x07;
      utf8_need_ = 3;
      utf8_min_ = 0x10000;
    } else {
      t.print(U'\uFFFD');
    }
  }
  return p;
}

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
  if (nparams_ == 0) {
    t.sgr_reset();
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
      case 0: t.sgr_reset(); break;
      case 1: t.sgr_flags(kBold, 0); break;
      case 2: t.sgr_flags(kDim, 0); break;
      case 3: t.sgr_flags(kItalic, 0); break;
      case 4: {
        const int style = n > 1 ? params_[i + 1] : 1;
        switch (style) {
          case 0: t.sgr_flags(0, kAllUnderlines); break;
          case 2: t.sgr_flags(kDoubleUnderline, kAllUnderlines); break;
          case 3: t.sgr_flags(kUndercurl, kAllUnderlines); break;
          case 4: t.sgr_flags(kDottedUnderline, kAllUnderlines); break;
          case 5: t.sgr_flags(kDashedUnderline, kAllUnderlines); break;
          default: t.sgr_flags(kUnderline, kAllUnderlines); break;
        }
        break;
      }
      case 7: t.sgr_flags(kInverse, 0); break;
      case 8: t.sgr_flags(kHidden, 0); break;
      case 9: t.sgr_flags(kStrikeout, 0); break;
      case 21: t.sgr_flags(kDoubleUnderline, kAllUnderlines); break;
      case 22: t.sgr_flags(0, kBold | kDim); break;
      case 23: t.sgr_flags(0, kItalic); break;
      case 24: t.sgr_flags(0, kAllUnderlines); break;
      case 27: t.sgr_flags(0, kInverse); break;
      case 28: t.sgr_flags(0, kHidden); break;
      case 29: t.sgr_flags(0, kStrikeout); break;
      case 39: t.sgr_fg(Color::default_fg()); break;
      case 49: t.sgr_bg(Color::default_bg()); break;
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
          if (v == 38) t.sgr_fg(c);
          else if (v == 48) t.sgr_bg(c);
        }
        break;
      }
      case 59: break;
      default:
        if (v >= 30 && v <= 37) t.sgr_fg(kNamed(v - 30));
        else if (v >= 40 && v <= 47) t.sgr_bg(kNamed(v - 40));
        else if (v >= 90 && v <= 97) t.sgr_fg(kNamed(v - 90 + 8));
        else if (v >= 100 && v <= 107) t.sgr_bg(kNamed(v - 100 + 8));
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
