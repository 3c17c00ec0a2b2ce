/*
 * Writes numbers as JSON text. Integers go straight through std::to_chars. Floats are first
 * printed by std::to_chars in shortest scientific form, and layout then rearranges them into a
 * plain decimal or an exponent form depending on the exponent. Non-finite values become null. The
 * 64-bit and 32-bit entry points differ only in the exponent window that gets the plain form.
 */
#include "model/json_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quorvane::model {
namespace {

constexpr std::string_view kNull = "null";

// Lays out the shortest scientific text that std::to_chars produced
// ("-d.ddde+XX") in the system's form. `lo`/`hi` are the decimal exponents
// (of the leading digit) between which the plain form is used: lo <= e < hi.
void layout(std::string& out, const char* first, const char* last, int lo, int hi) {
  const char* p = first;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int nd = 0;
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // std::from_chars rejects a leading '+', so it is stepped over, while a '-' is parsed as part of
  // the exponent.
  if (p < last) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;  // to_chars never pads, but be safe

  // Zero prints as 0.0. For -0.0 the sign has already been written, giving -0.0.
  if (nd == 1 && digits[0] == '0') {
    out.append("0.0");
    return;
  }
  if (exp >= lo && exp < hi) {
    // For example, digits 125 with exp 1 give int_digits 2 and "12.5". Digits 3 with exp 2 give
    // "300.0". Digits 25 with exp -3 give "0.0025".
    if (exp >= 0) {
      int int_digits = exp + 1;
      if (nd <= int_digits) {
        out.append(digits, nd);
        out.append(int_digits - nd, '0');
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, nd - int_digits);
      }
    } else {
      out.append("0.");
      out.append(-exp - 1, '0');
      out.append(digits, nd);
    }
    return;
  }
  // Outside the window the exponent form is used, so 1.5e20 prints as 1.5e+20 and 1e-7 as 1e-7.
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, r.ptr);
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append(kNull);
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout(out, buf, r.ptr, -5, 16);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append(kNull);
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout(out, buf, r.ptr, -6, 13);
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

}  // namespace quorvane::model
