/*
 * Validates and escapes values from tab settings before they go into header lines or an inline
 * script, and writes a tab's schedule headers. Each helper scans its input byte by byte.
 * write_schedule_headers combines them and appends "name: value\r\n" lines to a string the caller
 * owns.
 */
#include "api_routes/header_values.h"

#include <cstdio>

#include "api/json_text.h"
#include "model/ws_payloads.h"

namespace quorvane::api_routes {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

bool is_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string json_for_inline_script(std::string_view text) {
  const std::string quoted = api::json_string(text);
  // json_string's result includes the enclosing quotes, so fewer than two bytes leaves nothing
  // between them and an empty string is returned.
  if (quoted.size() < 2) return {};
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_header_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // "%" is escaped as well, so a literal percent cannot be mistaken for an escape. For example,
    // "50%\n" becomes "50%25%0A".
    if (b < 0x20 || b >= 0x7F || ch == '%') {
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool is_plain_zone_name(std::string_view tz) {
  for (const char c : tz) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '/' && c != '_') return false;
  }
  return true;
}

void write_schedule_headers(std::string& headers, const model::TabSchedule& schedule,
                            const schedule::ScheduleState& state) {
  // A zone name with any other byte is left out entirely rather than escaped.
  if (is_plain_zone_name(schedule.tz)) append_line(headers, kScheduleTzHeader, schedule.tz);
  if (state.next_change) {
    // In UTC with "+00:00", as the stream's status message gives it.
    append_line(headers, kScheduleNextHeader,
                model::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(*state.next_change)));
  }
  if (!schedule.rule.empty()) append_line(headers, kScheduleRuleHeader, escape_header_value(schedule.rule));
}

}  // namespace quorvane::api_routes
