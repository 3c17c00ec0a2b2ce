#include "model/json_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace quorvane::model {
namespace {

// How many bytes each byte takes in a JSON string: 1, 2 for the two-letter
// escapes (quote, backslash, \b \f \n \r \t), 6 for the other controls
// (\u00xx).
struct EscapeTable {
  unsigned char size[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; ++c) size[c] = 1;
    for (int c = 0; c < 0x20; ++c) size[c] = 6;
    for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) size[c] = 2;
  }
};
constexpr EscapeTable kEscape;

// Eight bytes at a time: the bytes that need an escape (controls, quote,
// backslash) are found in one word, so runs between them are counted and
// copied a word at a time. In the word's mask the lowest flagged byte is
// always a true one (false flags sit only above a true one); little-endian
// loads put the first byte lowest.
constexpr bool kWordScan = std::endian::native == std::endian::little;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t load_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Flags the bytes below 0x20 and the quotes and backslashes.
std::uint64_t escape_bytes(std::uint64_t x) {
  return ((x - kOnes * 0x20) & ~x & kHighs) | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\'));
}

std::size_t first_flagged(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }

std::size_t escaped_size(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  std::size_t n = 0;
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      const std::uint64_t mask = escape_bytes(load_word(p));
      if (mask == 0) {
        n += 8;
        p += 8;
        continue;
      }
      const std::size_t k = first_flagged(mask);
      n += k + kEscape.size[static_cast<unsigned char>(p[k])];
      p += k + 1;
    }
  }
  for (; p < end; ++p) n += kEscape.size[static_cast<unsigned char>(*p)];
  return n;
}

// The escape of one byte that needs one.
char* put_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"': *out++ = '"'; break;
    case '\\': *out++ = '\\'; break;
    case '\b': *out++ = 'b'; break;
    case '\f': *out++ = 'f'; break;
    case '\n': *out++ = 'n'; break;
    case '\r': *out++ = 'r'; break;
    case '\t': *out++ = 't'; break;
    default:
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
  }
  return out;
}

// Writes the escaped form of `s` at `out`, which has room for
// escaped_size(s) bytes; returns the end.
char* put_escaped(char* out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      // A whole word is stored even when only its first bytes count: what
      // is left of `s` from here takes at least 8 bytes of room.
      const std::uint64_t x = load_word(p);
      std::memcpy(out, &x, sizeof x);
      const std::uint64_t mask = escape_bytes(x);
      if (mask == 0) {
        out += 8;
        p += 8;
        continue;
      }
      const std::size_t k = first_flagged(mask);
      out = put_escape(out + k, static_cast<unsigned char>(p[k]));
      p += k + 1;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscape.size[c] == 1) {
      *out++ = *p;
    } else {
      out = put_escape(out, c);
    }
  }
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + escaped_size(s) + 2);
  char* p = out.data() + at;
  *p++ = '"';
  p = put_escaped(p, s);
  *p = '"';
}

bool json_string_pieces(std::string_view s, const std::function<bool(std::string_view)>& put, std::size_t piece) {
  if (piece == 0) piece = kJsonStringPiece;
  // Room for the costliest piece (every byte six) and both quotes, so each
  // piece is escaped in one pass without being measured first. Left
  // uninitialised: only what the pieces fill is ever touched.
  const std::size_t room = std::min(s.size(), piece) * 6 + 2;
  const std::unique_ptr<char[]> buf(new char[room]);
  std::size_t done = 0;
  do {
    const std::string_view part = s.substr(done, piece);
    char* p = buf.get();
    if (done == 0) *p++ = '"';
    p = put_escaped(p, part);
    done += part.size();
    if (done == s.size()) *p++ = '"';
    if (!put(std::string_view(buf.get(), static_cast<std::size_t>(p - buf.get())))) return false;
  } while (done < s.size());
  return true;
}

std::string write_json_value(const JsonValue& v, JsonStyle style) {
  std::string out;
  JsonWriter w(out, style);
  w.value(v);
  return out;
}

std::string write_json_value(const OrderedJsonValue& v, JsonStyle style) {
  std::string out;
  JsonWriter w(out, style);
  w.value(v);
  return out;
}

}  // namespace quorvane::model
