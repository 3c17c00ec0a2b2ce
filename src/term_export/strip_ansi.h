// Removal of control sequences from a text where plain text is wanted: CSI
// sequences (SGR colours among them) for the tab list preview, every
// control for the peek of a tab's output.
#pragma once

#include <string>
#include <string_view>

#include "lib/utf8.h"

namespace quorvane::term_export {

// `text` without its CSI sequences: ESC "[" and everything up to and
// including the first final byte (0x40-0x7E) is dropped, to the end of the
// text when no final byte comes. Every other escape sequence (ESC followed by
// anything but "[", a lone ESC at the end) is kept.
std::string strip_ansi(std::string_view text);

// `text` with nothing left that can drive a terminal, for a reader's screen
// (the peek of another tab's output). Dropped whole, in their 7-bit (ESC +
// letter) and 8-bit (C1) forms alike:
//   - control sequences: CSI (ESC "[" or U+009B), its parameter and
//     intermediate bytes (0x20-0x3F) and its final byte (0x40-0x7E) when one
//     follows; a sequence broken by any other character ends before it;
//   - control strings: OSC (ESC "]" or U+009D), DCS (ESC "P", U+0090), SOS
//     (ESC "X", U+0098), PM (ESC "^", U+009E), APC (ESC "_", U+009F), up to
//     and including their terminator: ST (ESC "\" or U+009C) or BEL, to the
//     end of the text when none comes;
//   - other escape sequences: ESC, intermediate bytes (0x20-0x2F) and a
//     final byte (0x30-0x7E);
//   - every other control character: C0 except tab and line feed, a
//     carriage return except before a line feed, DEL, every C1 control, and
//     a lone ESC.
// Ill-formed UTF-8 becomes U+FFFD. Text without control characters comes
// back unchanged.
std::string strip_controls(std::string_view text);

// The walk strip_controls makes, without building a text: calls
// `kept(code_point, bytes)` for each code point it keeps, in order (U+FFFD,
// with the ill-formed bytes, for an ill-formed sequence). Measuring what a
// line prints this way copies nothing.
template <class F>
void for_each_kept(std::string_view text, F&& kept);

// The same walk, piece by piece: calls `piece(code_point, bytes, kept)` for
// every piece of `text` in order, each escape sequence, control string and
// dropped control whole (`kept` false, `code_point` its first), and each
// code point for_each_kept keeps (`kept` true). The pieces' bytes join up to
// the whole text, so a text cut where a piece begins never begins inside a
// sequence or a character.
template <class F>
void for_each_piece(std::string_view text, F&& piece);

namespace strip_detail {

inline bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Steps over the code points of a valid-or-not UTF-8 text, decoding each
// once.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) { look(); }
  bool done() const { return pos_ >= text_.size(); }
  // The code point at the position (U+FFFD for an ill-formed sequence) and
  // its bytes.
  char32_t peek() const { return here_; }
  // How far into the text the position lies.
  std::size_t pos() const { return pos_; }
  std::string_view bytes() const { return text_.substr(pos_, length_); }
  // The code point after that one (0 at the end of the text).
  char32_t peek_after() const {
    const std::size_t at = pos_ + length_;
    if (at >= text_.size()) return 0;
    const lib::Utf8Step step = lib::decode_utf8_at(text_, at);
    return step.well_formed ? step.code_point : 0xFFFD;
  }
  char32_t next() {
    const char32_t c = here_;
    pos_ += length_;
    look();
    return c;
  }

 private:
  void look() {
    if (done()) return;
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {  // most text: one byte, nothing to decode
      here_ = b;
      length_ = 1;
      return;
    }
    const lib::Utf8Step step = lib::decode_utf8_at(text_, pos_);
    here_ = step.well_formed ? step.code_point : 0xFFFD;
    length_ = step.length;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  char32_t here_ = 0;
  std::size_t length_ = 1;
};

inline constexpr char32_t kEsc = 0x1B;
inline constexpr char32_t kBel = 0x07;
inline constexpr char32_t kCsi8 = 0x9B;
inline constexpr char32_t kSt8 = 0x9C;

// The 8-bit introducer of a control string, or the one an ESC + `c` pair
// stands for: OSC, DCS, SOS, PM, APC.
inline bool starts_string_8bit(char32_t c) { return c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F; }
inline bool starts_string_7bit(char32_t c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// After a CSI introducer: parameter and intermediate bytes, then the final
// byte when it is one.
inline void skip_csi(Reader& r) {
  while (!r.done() && in(r.peek(), 0x20, 0x3F)) r.next();
  if (!r.done() && in(r.peek(), 0x40, 0x7E)) r.next();
}

// After a control string's introducer: up to and including ST or BEL. An
// ESC that does not make ST ends the string too and is left to start the
// next sequence, as a terminal reads it.
inline void skip_string(Reader& r) {
  while (!r.done()) {
    const char32_t c = r.peek();
    if (c == kEsc) {
      if (r.peek_after() == '\\') {
        r.next();
        r.next();
      }
      return;
    }
    r.next();
    if (c == kBel || c == kSt8) return;
  }
}

}  // namespace strip_detail

template <class F>
void for_each_piece(std::string_view text, F&& piece) {
  using namespace strip_detail;
  Reader r(text);
  while (!r.done()) {
    const std::size_t start = r.pos();
    const std::string_view bytes = r.bytes();
    const char32_t c = r.next();
    bool kept = false;
    if (c == kEsc) {
      if (!r.done()) {
        const char32_t n = r.peek();
        if (n == '[') {
          r.next();
          skip_csi(r);
        } else if (starts_string_7bit(n)) {
          r.next();
          skip_string(r);
        } else if (in(n, 0x20, 0x7E)) {
          while (!r.done() && in(r.peek(), 0x20, 0x2F)) r.next();
          if (!r.done() && in(r.peek(), 0x30, 0x7E)) r.next();
        }
      }
    } else if (c == kCsi8) {
      skip_csi(r);
    } else if (starts_string_8bit(c)) {
      skip_string(r);
    } else if (c == '\r') {
      kept = !r.done() && r.peek() == '\n';
    } else {
      kept = c == '\t' || c == '\n' || !lib::is_control_char(c);
    }
    piece(c, kept ? bytes : text.substr(start, r.pos() - start), kept);
  }
}

template <class F>
void for_each_kept(std::string_view text, F&& kept) {
  for_each_piece(text, [&](char32_t c, std::string_view bytes, bool is_kept) {
    if (is_kept) kept(c, bytes);
  });
}

}  // namespace quorvane::term_export
