#include "api/json_text.h"

namespace quorvane::api {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

std::string log_lines_json_array(const std::vector<LogLine>& lines) {
  std::string out = "[";
  bool first = true;
  for (const LogLine& l : lines) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"ts_ms\":");
    out.append(std::to_string(l.ts_ms));
    out.append(",\"level\":");
    append_json_string(out, l.level);
    out.append(",\"target\":");
    append_json_string(out, l.target);
    out.append(",\"msg\":");
    append_json_string(out, l.msg);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvane::api
