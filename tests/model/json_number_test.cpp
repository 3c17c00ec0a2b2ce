/*
 * Checks the text produced for floats and integers. Floats always carry a fraction or an exponent
 * and use the shortest digits that read back to the same value. They switch to exponent form
 * outside a range that differs between f64 and f32. Non-finite values become null, and integers
 * cover the full signed and unsigned 64-bit range.
 */
#include "model/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::model {
namespace {

struct F64Case {
  double v;
  const char* text;
};

TEST(JsonNumber, F64Layout) {
  // For f64, 1e15 stays plain and 1e16 turns to exponent form, and 0.00001 stays plain while
  // 9.999999e-6 does not. Exponents carry a sign but no leading zeros.
  const F64Case cases[] = {
      {12, "12.0"},
      {-0.5, "-0.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {1000.0, "1000.0"},
      {2.5e20, "2.5e+20"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {9.999999e-6, "9.999999e-6"},
      {1.2345678901234567e15, "1234567890123456.8"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e100, "-1e+100"},
      {0.3, "0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(JsonNumber, F32Layout) {
  // For f32 the plain range ends between 1e12 and 1e13. 0.1f prints as 0.1 because the digits are
  // the shortest for f32 width, not for its double value.
  EXPECT_EQ(format_f32(16.0f), "16.0");
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(14.0f), "14.0");
  EXPECT_EQ(format_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(format_f32(1e13f), "1e+13");
  EXPECT_EQ(format_f32(0.000001f), "0.000001");
  EXPECT_EQ(format_f32(1e-7f), "1e-7");
  EXPECT_EQ(format_f32(-2.5f), "-2.5");
  EXPECT_EQ(format_f32(3.4028235e38f), "3.4028235e+38");
}

TEST(JsonNumber, NonFiniteIsNull) {
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonNumber, Integers) {
  std::string s;
  append_u64(s, 18446744073709551615ull);
  s.push_back(' ');
  append_i64(s, std::numeric_limits<std::int64_t>::min());
  s.push_back(' ');
  append_i64(s, 0);
  EXPECT_EQ(s, "18446744073709551615 -9223372036854775808 0");
}

}  // namespace
}  // namespace quorvane::model
