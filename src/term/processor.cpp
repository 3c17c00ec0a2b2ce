#include "term/processor.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The end of the run of printable ASCII (0x20..0x7e) that starts at p.
const std::uint8_t* printable_run_end(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. The unsigned test (b - 0x20) < 0x5f becomes a
  // signed one with both sides' top bit flipped: b - 0x20 + 0x80 = b + 0x60
  // against 0x5f ^ 0x80.
  const __m128i bias = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(static_cast<char>(0x5f ^ 0x80));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i shifted = _mm_add_epi8(v, bias);
    const int outside = _mm_movemask_epi8(_mm_cmpgt_epi8(limit, shifted)) ^ 0xffff;
    if (outside != 0) return p + __builtin_ctz(static_cast<unsigned>(outside));
    p += 16;
  }
#endif
  while (p < end && static_cast<std::uint8_t>(*p - 0x20) < 0x5f) ++p;
  return p;
}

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
  if (!bytes.empty()) t.count_feed();
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state_ == kGround) {
      if (utf8_need_ > 0) {
        p = ground_utf8(t, p, end);
        continue;
      }
      // Fast path: a run of printable ASCII. Output between sequences
      // often starts straight with the next ESC: no scan for that.
      const std::uint8_t* q = static_cast<std::uint8_t>(*p - 0x20) < 0x5f ? printable_run_end(p + 1, end) : p;
      if (q != p) {
        t.print_ascii(p, static_cast<std::size_t>(q - p));
        p = q;
        if (p == end) break;
      }
      const std::uint8_t b = *p;
      if (b < 0x20) {
        ++p;
        if (b == 0x1b) {
          const std::uint8_t* q = expect_sgr_ && p < end && *p == '[' ? sgr_fast(t, p + 1, end) : nullptr;
          if (q != nullptr) {
            p = q;
          } else {
            if (p < end && *p == '[') {
              p = csi_fast(t, p + 1, end);
            } else {
              clear();
              state_ = kEscape;
            }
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

// Starts a CSI sequence (p is just past ESC '[') and parses it while its
// parameters are digits, ';' and ':' directly from the buffer. Anything else (a private marker,
// an intermediate, a control, the end of the buffer) hands over to the state
// machine where the fast parse stopped.
const std::uint8_t* Processor::csi_fast(Terminal& t, const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* const begin = p;
  // A new sequence: the parameters are gathered in locals (the same steps
  // as param_byte and push_param) and stored once at the end, with the rest
  // of what clear() resets.
  ninter_ = 0;
  inter_overflow_ = false;
  int n = 0;
  std::uint32_t sub = 0;
  std::uint32_t cur = 0;
  bool started = false;
  bool overflow = false;
  bool next_sub = false;
  while (p < end) {
    const std::uint8_t c = *p;
    const std::uint32_t d = static_cast<std::uint32_t>(c) - '0';
    if (d <= 9) {
      cur = std::min<std::uint32_t>(cur * 10 + d, 65535);
      started = true;
    } else if (c == ';' || c == ':') {
      if (n >= kMaxParams) {
        overflow = true;
      } else {
        params_[n] = static_cast<std::uint16_t>(cur);
        if (next_sub) sub |= 1u << n;
        ++n;
      }
      next_sub = c == ':';
      cur = 0;
      started = true;
    } else {
      break;
    }
    ++p;
  }
  nparams_ = n;
  sub_mask_ = sub;
  cur_param_ = cur;
  param_started_ = started;
  params_overflow_ = overflow;
  next_is_sub_ = next_sub;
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
namespace {
// Code points decoded before they are printed together.
constexpr std::size_t kUtf8Run = 64;
// ASCII stretches shorter than this are decoded into a run of characters.
constexpr std::ptrdiff_t kShortAscii = 16;
}  // namespace

const std::uint8_t* Processor::ground_utf8(Terminal& t, const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    const std::uint8_t b = *p;
    if (utf8_need_ == 0 && b >= 0xc2) {
      // Whole characters inside the buffer are decoded in one step and
      // printed in runs.
      char32_t run[kUtf8Run];
      std::size_t n = 0;
      while (n < kUtf8Run && p < end) {
        const std::uint8_t lead = *p;
        const std::ptrdiff_t left = end - p;
        if (lead < 0x80) {
          // A short stretch of printable ASCII joins the run (text mixing
          // scripts changes between them often); a long one is left to the
          // ASCII fast path.
          const std::uint8_t* stop = printable_run_end(p, std::min(end, p + kShortAscii));
          if (stop == p || stop - p == kShortAscii || static_cast<std::size_t>(stop - p) > kUtf8Run - n) break;
          while (p < stop) run[n++] = *p++;
          continue;
        }
        if (lead < 0xc2) break;
        if (lead <= 0xdf) {
          if (left < 2 || (p[1] & 0xc0) != 0x80) break;
          run[n++] = (static_cast<char32_t>(lead & 0x1f) << 6) | (p[1] & 0x3f);
          p += 2;
        } else if (lead <= 0xef) {
          if (left < 3 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80) break;
          const char32_t cp = (static_cast<char32_t>(lead & 0x0f) << 12) |
                              (static_cast<char32_t>(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
          run[n++] = cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff) ? U'\uFFFD' : cp;
          p += 3;
        } else if (lead <= 0xf4) {
          if (left < 4 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80 || (p[3] & 0xc0) != 0x80) break;
          const char32_t cp = (static_cast<char32_t>(lead & 0x07) << 18) |
                              (static_cast<char32_t>(p[1] & 0x3f) << 12) |
                              (static_cast<char32_t>(p[2] & 0x3f) << 6) | (p[3] & 0x3f);
          run[n++] = cp < 0x10000 || cp > 0x10ffff ? U'\uFFFD' : cp;
          p += 4;
        } else {
          break;
        }
      }
      if (n > 0) {
        t.print_run(run, n);
        continue;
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

}  // namespace quorvane::term
