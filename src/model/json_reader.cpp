/*
 * Tokenizes JSON either from one in-memory string or from a JsonByteSource read in fixed-size
 * chunks into buffer_. Each primitive advances pos_ within the current chunk and calls refill when
 * it runs past the end. Line_ and line_start_ are tracked so errors can carry a column. A failing
 * step records the error through fail_at and returns false; only the first error is kept, and a
 * stored I/O failure replaces the syntax message. Callers walk containers with array_step,
 * object_step and parse_colon, then call finish after the top value.
 */
#include "model/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/utf8.h"

namespace quorvane::model {
namespace {

// Bytes that end a plain run inside a string: quote, backslash, controls.
struct StringStops {
  // The table is indexed by byte value and is true for every byte below 0x20, the double quote and
  // the backslash. It is built at compile time, so each scanning loop tests one entry per byte.
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStops;

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Decimal magnitude of a number text whose conversion was out of range:
// positive means too large, otherwise too small.
long long decimal_magnitude(std::string_view text) {
  // Returns the decimal exponent of the first non-zero mantissa digit, plus one, plus the written
  // exponent. For "0.00012e-400": int_digits is 1, the first non-zero digit is the 5th, so place
  // is -4 and the result is -403, an underflow. For "12e400" the result is 402, an overflow. An
  // all-zero mantissa returns the minimum, which counts as too small.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t mant_end = text.find_first_of("eE", i);
  if (mant_end == std::string_view::npos) mant_end = text.size();
  std::string_view mant = text.substr(i, mant_end - i);
  std::size_t point = mant.find('.');
  long long int_digits = static_cast<long long>(point == std::string_view::npos ? mant.size() : point);
  long long place = std::numeric_limits<long long>::min();  // of the first non-zero digit
  long long k = 0;
  for (char c : mant) {
    if (c == '.') continue;
    ++k;
    if (c != '0') {
      place = int_digits - k;
      break;
    }
  }
  if (place == std::numeric_limits<long long>::min()) return place;
  long long exp = 0;
  std::size_t j = mant_end;
  if (j < text.size()) {
    ++j;
    bool neg = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) neg = text[j++] == '-';
    for (; j < text.size(); ++j) {
      // Digits stop accumulating once exp reaches 1e9, so a very long exponent cannot overflow
      // exp.
      if (exp < 1000000000LL) exp = exp * 10 + (text[j] - '0');
    }
    if (neg) exp = -exp;
  }
  return place + 1 + exp;
}

}  // namespace

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::kU64: return found_u64(u);
    case Kind::kI64: return found_i64(i);
    case Kind::kF64: break;
  }
  return found_f64(f);
}

// The text is read in place as the only chunk. With no source, refill always fails, so the string
// must outlive the reader.
JsonReader::JsonReader(std::string_view text)
    : data_(reinterpret_cast<const unsigned char*>(text.data())), len_(text.size()) {}

JsonReader::JsonReader(JsonByteSource& source, std::size_t chunk_size) : source_(&source) {
  buffer_.resize(chunk_size ? chunk_size : 1);
  data_ = reinterpret_cast<const unsigned char*>(buffer_.data());
}

bool JsonReader::refill() {
  if (source_ == nullptr || source_done_) return false;
  base_ += len_;
  pos_ = 0;
  len_ = 0;
  for (;;) {
    auto r = source_->read(buffer_.data(), buffer_.size());
    // A read error is kept in io_error_ and ends the source. A zero-byte read means end of input.
    if (!r.ok()) {
      io_error_ = r.error().message;
      source_done_ = true;
      return false;
    }
    if (*r == 0) {
      source_done_ = true;
      return false;
    }
    len_ = *r;
    return true;
  }
}

int JsonReader::peek_slow() {
  while (pos_ >= len_) {
    if (!refill()) return kEof;
  }
  return data_[pos_];
}

int JsonReader::peek_ws() {
  for (;;) {
    while (pos_ < len_) {
      unsigned char c = data_[pos_];
      // Only LF advances the line. line_start_ moves to just past the LF, so columns count from
      // the following byte.
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = offset();
      } else {
        return c;
      }
    }
    if (!refill()) return kEof;
  }
}

bool JsonReader::fail_at(std::string_view message, std::uint64_t column) {
  // Only the first failure is recorded. Callers that pass a failure up cannot overwrite it.
  if (failed_) return false;
  failed_ = true;
  // After a read error, that message replaces the syntax message and the line stays 0, so the text
  // carries no position.
  if (!io_error_.empty()) {
    error_.message = io_error_;
    return false;
  }
  error_.message.assign(message);
  error_.line = line_;
  error_.column = static_cast<std::size_t>(column);
  return false;
}

// The column is the count of bytes consumed on the current line, so it points at the last byte
// read.
bool JsonReader::fail_here(std::string_view message) {
  return fail_at(message, offset() - line_start_);
}

// Adds one so the column points at the unconsumed byte under the cursor. For "[1 2", three bytes
// are consumed and the column is 4, the '2'. At end of input there is no such byte, so no one is
// added.
bool JsonReader::fail_peek(std::string_view message) {
  std::uint64_t col = offset() - line_start_;
  if (peek() != kEof) ++col;
  return fail_at(message, col);
}

// The caller has already consumed the first letter. End of input is reported as EOF while parsing
// a value, and any other mismatch as expected ident.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    int c = next();
    if (c == kEof) return fail_here(kEofValue);
    if (c != static_cast<unsigned char>(want)) return fail_here(kExpectedIdent);
  }
  return true;
}

bool JsonReader::hex4(unsigned& out) {
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int c = next();
    if (c == kEof) return fail_here(kEofString);
    int v = hex_value(c);
    if (v < 0) return fail_here(kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = n;
  return true;
}

bool JsonReader::parse_escape(std::string& out) {
  int c = next();
  switch (c) {
    case kEof: return fail_here(kEofString);
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(kInvalidEscape);
  }
  unsigned n1;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    lib::append_utf8(out, n1);
    return true;
  }
  c = next();
  if (c == kEof) return fail_here(kEofString);
  if (c != '\\') return fail_here(kUnexpectedEndOfHexEscape);
  c = next();
  if (c == kEof) return fail_here(kEofString);
  if (c != 'u') return fail_here(kUnexpectedEndOfHexEscape);
  unsigned n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  lib::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool JsonReader::skip_escape() {
  int c = next();
  switch (c) {
    case kEof: return fail_here(kEofString);
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      unsigned n;
      return hex4(n);
    }
    default: return fail_here(kInvalidEscape);
  }
}

// Continues a string whose plain bytes from `run_start` (in the current
// chunk) up to the cursor have not been copied yet.
bool JsonReader::parse_string_into(std::string& out, std::size_t run_start) {
  for (;;) {
    std::size_t p = pos_;
    while (p < len_ && !kStops.stop[data_[p]]) ++p;
    out.append(reinterpret_cast<const char*>(data_) + run_start, p - run_start);
    pos_ = p;
    if (p == len_) {
      if (!refill()) return fail_here(kEofString);
      run_start = pos_;
      continue;
    }
    unsigned char c = data_[p];
    ++pos_;
    if (c == '"') {
      // UTF-8 validity is checked once, over the whole decoded text, at the closing quote.
      if (!lib::is_valid_utf8(out)) return fail_here(kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      run_start = pos_;
      continue;
    }
    if (c == '\n') {
      ++line_;
      line_start_ = offset();
    }
    return fail_here(kControlCharacter);
  }
}

bool JsonReader::parse_string(std::string& out) {
  out.clear();
  return parse_string_into(out, pos_);
}

// Fast path: when the closing quote is in the current chunk with no escape or control byte before
// it, out points into the input. For a streamed source that view lasts only until the next refill.
// Otherwise decoding restarts at start into view_scratch_, and out refers to that string until the
// next call.
bool JsonReader::parse_string_view(std::string_view& out) {
  std::size_t start = pos_;
  std::size_t p = pos_;
  unsigned char acc = 0;
  while (p < len_ && !kStops.stop[data_[p]]) acc |= data_[p++];
  if (p < len_ && data_[p] == '"') {
    pos_ = p + 1;
    out = std::string_view(reinterpret_cast<const char*>(data_) + start, p - start);
    if (acc >= 0x80 && !lib::is_valid_utf8(out)) return fail_here(kInvalidCodePoint);
    return true;
  }
  view_scratch_.clear();
  if (!parse_string_into(view_scratch_, start)) return false;
  out = view_scratch_;
  return true;
}

bool JsonReader::skip_string() {
  for (;;) {
    std::size_t p = pos_;
    while (p < len_ && !kStops.stop[data_[p]]) ++p;
    pos_ = p;
    if (p == len_) {
      if (!refill()) return fail_here(kEofString);
      continue;
    }
    unsigned char c = data_[p];
    ++pos_;
    if (c == '"') return true;
    if (c == '\\') {
      if (!skip_escape()) return false;
      continue;
    }
    if (c == '\n') {
      ++line_;
      line_start_ = offset();
    }
    return fail_here(kControlCharacter);
  }
}

bool JsonReader::parse_number(JsonNumber& out, bool convert) {
  bool positive = true;
  int c = next();
  if (c == '-') {
    positive = false;
    c = next();
    if (c == kEof) return fail_here(kEofValue);
  }
  std::uint64_t sig = 0;
  bool is_float = false;
  number_text_.clear();
  // A leading zero may not be followed by a digit. So "01" fails, while "0", "0.5" and "0e3" pass.
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<unsigned>(c - '0');
    for (;;) {
      int d = peek();
      if (!is_digit(d)) break;
      unsigned dv = static_cast<unsigned>(d - '0');
      // Just before a digit would overflow uint64, the digits so far are written to number_text_.
      // The remaining digits go there as text and the number becomes a float. So
      // 18446744073709551615 stays an integer, while one more digit switches to text.
      if (!is_float && sig > (std::numeric_limits<std::uint64_t>::max() - dv) / 10) {
        // Beyond 64 bits: the number becomes a floating-point value.
        is_float = true;
        if (!positive) number_text_.push_back('-');
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, sig);
        number_text_.append(buf, r.ptr);
      }
      bump();
      if (is_float) {
        number_text_.push_back(static_cast<char>(d));
      } else {
        sig = sig * 10 + dv;
      }
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  // A fraction or exponent also switches to text, seeding number_text_ with the sign and the
  // integer digits read so far.
  int p = peek();
  if (p == '.' || p == 'e' || p == 'E') {
    if (!is_float) {
      is_float = true;
      if (!positive) number_text_.push_back('-');
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, sig);
      number_text_.append(buf, r.ptr);
    }
    if (p == '.') {
      bump();
      number_text_.push_back('.');
      std::size_t frac = 0;
      while (is_digit(peek())) {
        number_text_.push_back(static_cast<char>(peek()));
        bump();
        ++frac;
      }
      if (frac == 0) {
        if (peek() == kEof) return fail_peek(kEofValue);
        return fail_peek(kInvalidNumber);
      }
      p = peek();
    }
    if (p == 'e' || p == 'E') {
      bump();
      number_text_.push_back('e');
      int s = peek();
      if (s == '+' || s == '-') {
        bump();
        number_text_.push_back(static_cast<char>(s));
      }
      int d = next();
      if (d == kEof) return fail_here(kEofValue);
      if (!is_digit(d)) return fail_here(kInvalidNumber);
      number_text_.push_back(static_cast<char>(d));
      while (is_digit(peek())) {
        number_text_.push_back(static_cast<char>(peek()));
        bump();
      }
    }
  }
  // Numbers with no fraction or exponent: non-negative ones stay uint64. "-0" becomes -0.0 so the
  // sign survives. Other negatives down to -2^63 become int64, with 0 - sig taken modulo 2^64 so
  // that 2^63 maps to the minimum. Larger magnitudes become doubles.
  if (!is_float) {
    if (positive) {
      out.kind = JsonNumber::Kind::kU64;
      out.u = sig;
    } else if (sig == 0) {
      out.kind = JsonNumber::Kind::kF64;
      out.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
      out.kind = JsonNumber::Kind::kI64;
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      out.kind = JsonNumber::Kind::kF64;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }
  out.kind = JsonNumber::Kind::kF64;
  // With convert false (skip_value), only the syntax is checked and the value is left as 0.
  if (!convert) {
    out.f = 0;
    return true;
  }
  const char* first = number_text_.data();
  const char* last = first + number_text_.size();
  double v = 0;
  auto r = std::from_chars(first, last, v);
  // On a range error, decimal_magnitude decides: 1e400 fails as out of range, while 1e-400 becomes
  // zero with the number's sign.
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(number_text_) > 0) return fail_here(kNumberOutOfRange);
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(v)) {
    return fail_here(kNumberOutOfRange);
  }
  out.f = v;
  return true;
}

// Reads the value at the cursor to describe it, then fails naming it; arrays and objects are not
// consumed. It always returns false. A syntax error inside the value takes precedence, since only
// the first failure is kept.
bool JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      found.assign(kFoundNull);
      break;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      found = found_bool(true);
      break;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      found = found_bool(false);
      break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      JsonNumber n;
      if (!parse_number(n)) return false;
      found = n.describe();
      break;
    }
    case '"': {
      bump();
      std::string_view s;
      if (!parse_string_view(s)) return false;
      found = found_string(s);
      break;
    }
    case '[': found.assign(kFoundSequence); break;
    case '{': found.assign(kFoundMap); break;
    default: return fail_peek(kExpectedValue);
  }
  return fail_here(invalid_type_message(found, expected));
}

// Returns 1 when an element follows, 0 at ']' (left unconsumed for the caller) and -1 after
// recording an error. The first call needs no comma; later calls consume one and reject a ']'
// right after it.
int JsonReader::array_step(bool& first) {
  int c = peek_ws();
  if (c == kEof) return fail_peek(kEofList), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return fail_peek(kExpectedListCommaOrEnd), -1;
  bump();
  c = peek_ws();
  if (c == ']') return fail_peek(kTrailingComma), -1;
  if (c == kEof) return fail_peek(kEofValue), -1;
  return 1;
}

// Same protocol as array_step, except that on 1 the key's opening quote is already consumed, so
// the caller reads the key and then parse_colon.
int JsonReader::object_step(bool& first) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c == kEof) {
    return fail_peek(kEofObject), -1;
  } else if (first) {
    first = false;
  } else {
    return fail_peek(kExpectedObjectCommaOrEnd), -1;
  }
  if (c == '"') {
    bump();
    return 1;
  }
  if (c == '}') return fail_peek(kTrailingComma), -1;
  if (c == kEof) return fail_peek(kEofValue), -1;
  return fail_peek(kKeyMustBeString), -1;
}

bool JsonReader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    bump();
    return true;
  }
  if (c == kEof) return fail_peek(kEofObject);
  return fail_peek(kExpectedColon);
}

// Requires ']' here. A comma followed by ']' is a trailing comma; anything else is reported as
// trailing characters.
bool JsonReader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    if (peek_ws() == ']') return fail_peek(kTrailingComma);
    return fail_peek(kTrailingCharacters);
  }
  if (c == kEof) return fail_peek(kEofList);
  return fail_peek(kTrailingCharacters);
}

bool JsonReader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case kEof: return fail_peek(kEofValue);
    case 'n': bump(); return parse_ident("ull");
    case 't': bump(); return parse_ident("rue");
    case 'f': bump(); return parse_ident("alse");
    case '"': bump(); return skip_string();
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      JsonNumber n;
      return parse_number(n, false);
    }
    case '[': {
      if (!enter()) return false;
      bump();
      bool first = true;
      for (;;) {
        int k = array_step(first);
        if (k < 0) return false;
        if (k == 0) break;
        if (!skip_value()) return false;
      }
      bump();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      bool first = true;
      for (;;) {
        int k = object_step(first);
        if (k < 0) return false;
        if (k == 0) break;
        if (!skip_string() || !parse_colon() || !skip_value()) return false;
      }
      bump();
      leave();
      return true;
    }
    default: return fail_peek(kExpectedValue);
  }
}

// Only whitespace may follow the top value. A read error met while looking for more input is still
// reported.
bool JsonReader::finish() {
  if (peek_ws() != kEof) return fail_peek(kTrailingCharacters);
  if (!io_error_.empty()) return fail_here(io_error_);
  return true;
}

}  // namespace quorvane::model
