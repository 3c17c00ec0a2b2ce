#include "term_export/strip_ansi.h"

#include "lib/utf8.h"

namespace quorvane::term_export {

std::string strip_ansi(std::string_view text) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c != kEsc || i + 1 >= n || text[i + 1] != '[') {
      // A byte of a multi-byte character is never ESC, "[" or a final byte,
      // so copying byte by byte copies whole characters.
      out.push_back(c);
      ++i;
      continue;
    }
    i += 2;
    while (i < n) {
      const auto b = static_cast<unsigned char>(text[i++]);
      if (b >= 0x40 && b <= 0x7E) break;
    }
  }
  return out;
}

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCsi8 = 0x9B;
constexpr char32_t kSt8 = 0x9C;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The 8-bit introducer of a control string, or the one an ESC + `c` pair
// stands for: OSC, DCS, SOS, PM, APC.
bool starts_string_8bit(char32_t c) { return c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F; }
bool starts_string_7bit(char32_t c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// Steps over the code points of a valid-or-not UTF-8 text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  // The code point at the position (U+FFFD for an ill-formed sequence).
  char32_t peek() const { return lib::decode_utf8_at(text_, pos_).code_point; }
  // The code point after that one (0 at the end of the text).
  char32_t peek_after() const {
    const std::size_t at = pos_ + lib::decode_utf8_at(text_, pos_).length;
    return at < text_.size() ? lib::decode_utf8_at(text_, at).code_point : 0;
  }
  char32_t next() {
    const lib::Utf8Step step = lib::decode_utf8_at(text_, pos_);
    pos_ += step.length;
    return step.well_formed ? step.code_point : 0xFFFD;
  }
  // The bytes of the code point at the position.
  std::string_view bytes() const { return text_.substr(pos_, lib::decode_utf8_at(text_, pos_).length); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// After a CSI introducer: parameter and intermediate bytes, then the final
// byte when it is one.
void skip_csi(Reader& r) {
  while (!r.done() && in(r.peek(), 0x20, 0x3F)) r.next();
  if (!r.done() && in(r.peek(), 0x40, 0x7E)) r.next();
}

// After a control string's introducer: up to and including ST or BEL. An
// ESC that does not make ST ends the string too and is left to start the
// next sequence, as a terminal reads it.
void skip_string(Reader& r) {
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

}  // namespace

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Reader r(text);
  while (!r.done()) {
    const std::string_view bytes = r.bytes();
    const char32_t c = r.next();
    if (c == kEsc) {
      if (r.done()) continue;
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
    } else if (c == kCsi8) {
      skip_csi(r);
    } else if (starts_string_8bit(c)) {
      skip_string(r);
    } else if (c == '\r') {
      if (!r.done() && r.peek() == '\n') out.push_back('\r');
    } else if (c == '\t' || c == '\n' || !lib::is_control_char(c)) {
      if (c == 0xFFFD) {
        lib::append_utf8(out, c);
      } else {
        out.append(bytes);
      }
    }
  }
  return out;
}

}  // namespace quorvane::term_export
