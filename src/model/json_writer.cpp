#include "model/json_writer.h"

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

std::size_t escaped_size(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += kEscape.size[static_cast<unsigned char>(c)];
  return n;
}

// Writes the escaped form of `s` at `out`, which has room for
// escaped_size(s) bytes; returns the end.
char* put_escaped(char* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kEscape.size[c] == 1) {
      *out++ = ch;
      continue;
    }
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
  std::string buf;
  std::size_t done = 0;
  do {
    const std::string_view part = s.substr(done, piece);
    const bool first = done == 0;
    done += part.size();
    const bool last = done == s.size();
    const std::size_t size = escaped_size(part) + (first ? 1 : 0) + (last ? 1 : 0);
    if (buf.size() < size) buf.resize(size);
    char* p = buf.data();
    if (first) *p++ = '"';
    p = put_escaped(p, part);
    if (last) *p++ = '"';
    if (!put(std::string_view(buf.data(), size))) return false;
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
