/*
 * Builds the text of reader errors. JsonError::text adds a " at line L column C" suffix when a
 * line is set. The free functions build the "invalid type", "invalid length", "missing field" and
 * similar messages from a found description and an expected phrase. The found_* helpers describe
 * scalars: numbers go in backticks and strings in escaped double quotes. Number digits come from
 * the JSON number formatter, so they match what the writer emits.
 */
#include "model/json_error.h"

#include "model/json_number.h"

namespace quorvane::model {

std::string JsonError::text() const {
  if (!has_position()) return message;
  std::string s = message;
  s.append(" at line ");
  append_u64(s, line);
  s.append(" column ");
  append_u64(s, column);
  return s;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_length_message(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  append_u64(s, n);
  s.append(", expected ").append(expected);
  return s;
}

std::string missing_field_message(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).push_back('`');
  return s;
}

std::string duplicate_field_message(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).push_back('`');
  return s;
}

std::string unknown_variant_message(std::string_view word, const std::string_view* words,
                                    std::size_t count) {
  std::string s = "unknown variant `";
  s.append(word).append("`, ");
  // With no variants at all, the message says so rather than listing an empty set.
  if (count == 0) {
    s.append("there are no variants");
    return s;
  }
  s.append("expected ");
  auto quoted = [&](std::string_view w) { s.append("`").append(w).append("`"); };
  // One or two candidates read as a phrase, such as `a` or `b`. Three or more become "one of `a`,
  // `b`, `c`", with a comma before every item but the first.
  if (count == 1) {
    quoted(words[0]);
  } else if (count == 2) {
    quoted(words[0]);
    s.append(" or ");
    quoted(words[1]);
  } else {
    s.append("one of ");
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s.append(", ");
      quoted(words[i]);
    }
  }
  return s;
}

std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string found_u64(unsigned long long v) {
  std::string s = "integer `";
  append_u64(s, v);
  s.push_back('`');
  return s;
}

std::string found_i64(long long v) {
  std::string s = "integer `";
  append_i64(s, v);
  s.push_back('`');
  return s;
}

std::string found_f64(double v) {
  std::string s = "floating point `";
  append_f64(s, v);
  s.push_back('`');
  return s;
}

// The text between double quotes, with quotes, backslashes and control
// characters escaped so that the message stays on one line.
std::string found_string(std::string_view str) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "string \"";
  for (unsigned char c : str) {
    switch (c) {
      case '"': s.append("\\\""); break;
      case '\\': s.append("\\\\"); break;
      case '\n': s.append("\\n"); break;
      case '\r': s.append("\\r"); break;
      case '\t': s.append("\\t"); break;
      case '\0': s.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s.append("\\u{");
          if (c >= 0x10) s.push_back(kHex[c >> 4]);
          s.push_back(kHex[c & 15]);
          s.push_back('}');
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  s.push_back('"');
  return s;
}

}  // namespace quorvane::model
