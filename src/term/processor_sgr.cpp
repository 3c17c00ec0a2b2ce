// SGR sequences applied to the terminal's pen: the general form, from the
// parameters the processor gathered, and the fast path for the common form
// read straight from the buffer. Both apply plain codes through
// apply_sgr_code (sgr_code.h).
#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "term/digits.h"
#include "term/processor.h"
#include "term/sgr_code.h"

namespace quorvane::term {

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

namespace {

// Reads a parameter of at most three digits (none reads as 0) at p, which
// must leave a byte after it; false, with p where it was, otherwise.
inline bool short_param(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& value) {
  if constexpr (kWordDigits) {
    if (end - p >= 4) {
      const std::uint32_t w = load_word(p);
      const int digits = leading_digits(w);
      if (digits == 4) return false;
      value = digits_value(w, digits);
      p += digits;
      return true;
    }
  }
  const std::uint8_t* q = p;
  std::uint32_t v = 0;
  for (int k = 0; k < 3 && q < end; ++k, ++q) {
    const std::uint32_t d = static_cast<std::uint32_t>(*q) - '0';
    if (d > 9) break;
    v = v * 10 + d;
  }
  if (q == end || static_cast<std::uint32_t>(*q) - '0' <= 9) return false;
  p = q;
  value = v;
  return true;
}

#if defined(__SSE2__)
// Reads "r;g;b" (each of at most three digits) at p, which must leave 16
// bytes, and returns the byte after b; null when the bytes are not of that
// form. The separators are found together from one 16-byte load, so the
// three numbers are read side by side rather than one after another.
inline const std::uint8_t* rgb_triple(const std::uint8_t* p, std::uint32_t& r, std::uint32_t& g, std::uint32_t& b) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x);
  const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xffffu;
  const unsigned second = other & (other - 1);
  const unsigned third = second & (second - 1);
  if (third == 0) return nullptr;
  const int a = std::countr_zero(other);
  const int b_at = std::countr_zero(second);
  const int c = std::countr_zero(third);
  if (a > 3 || b_at - a > 4 || c - b_at > 4 || p[a] != ';' || p[b_at] != ';') return nullptr;
  r = digits_value(load_word(p), a);
  g = digits_value(load_word(p + a + 1), b_at - a - 1);
  b = digits_value(load_word(p + b_at + 1), c - b_at - 1);
  return p + c;
}
#endif

// The bytes of a Color (kind, v0, g, b) as one word in memory order.
inline std::uint32_t color_word(Color::Kind kind, std::uint32_t v0, std::uint32_t g, std::uint32_t b) {
  const std::uint32_t k = static_cast<std::uint32_t>(kind);
  if constexpr (std::endian::native == std::endian::little) return k | v0 << 8 | g << 16 | b << 24;
  return k << 24 | v0 << 16 | g << 8 | b;
}

// Steps over the byte `c` at p; false when another byte (or none) is there.
inline bool expect(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t c) {
  if (p == end || *p != c) return false;
  ++p;
  return true;
}

}  // namespace

// The common SGR sequence, whole in the buffer: parameters of up to three
// digits separated by ';' and closed by 'm', colours as 38;2;r;g;b,
// 38;5;n and the same with 48. p is just past ESC '['. The sequence is
// applied straight to the pen and the byte after it returned; anything else
// (':', a longer or out-of-range number, another final byte, 58, too many
// parameters, the end of the buffer) returns null with nothing changed, for
// the general parser to take from the start.
const std::uint8_t* Processor::sgr_fast(Terminal& t, const std::uint8_t* p, const std::uint8_t* end) {
  Pen pen = t.pen();
  int count = 0;
  for (;;) {
    if (end - p >= 5 && (p[0] == '3' || p[0] == '4') && p[1] == '8' && p[2] == ';' && (p[3] == '2' || p[3] == '5') &&
        p[4] == ';') {
      // 38;2;r;g;b, 38;5;n and the same with 48, told by their first bytes.
      const bool fg = p[0] == '3';
      const bool rgb = p[3] == '2';
      p += 5;
      // The colour is built as one word and stored whole: stored byte by
      // byte and read back as a word, it would stall the load.
      std::uint32_t word;
      if (rgb) {
        std::uint32_t r, g, b;
#if defined(__SSE2__)
        if (end - p >= 16) {
          p = rgb_triple(p, r, g, b);
          if (p == nullptr || (r | g | b) > 255) return nullptr;
        } else
#endif
            if (!short_param(p, end, r) || !expect(p, end, ';') || !short_param(p, end, g) ||
                !expect(p, end, ';') || !short_param(p, end, b) || (r | g | b) > 255) {
          return nullptr;
        }
        word = color_word(Color::Kind::Rgb, r, g, b);
        count += 5;
      } else {
        std::uint32_t i;
        if (!short_param(p, end, i) || i > 255) return nullptr;
        word = color_word(Color::Kind::Indexed, i, 0, 0);
        count += 3;
      }
      if (fg) pen.fg = std::bit_cast<Color>(word);
      else pen.bg = std::bit_cast<Color>(word);
    } else {
      std::uint32_t v;
      // 38 and 48 in any other form, and 58, are left to the general parser.
      if (!short_param(p, end, v) || v == 38 || v == 48 || v == 58) return nullptr;
      apply_sgr_code(pen, static_cast<int>(v));
      ++count;
    }
    if (count > kMaxParams) return nullptr;
    // short_param left a byte to read.
    const std::uint8_t sep = *p++;
    if (sep == 'm') break;
    if (sep != ';') return nullptr;
  }
  t.set_pen(pen);
  return p;
}

}  // namespace quorvane::term
