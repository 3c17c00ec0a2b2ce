/*
 * Checks parse_whole_number: one optional leading plus, then decimal digits only, with no blanks,
 * sign or exponent, and a value at most the given maximum inclusive.
 */
#include "lib/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::lib {
namespace {

TEST(WholeNumber, DigitsAfterAnOptionalPlusUpToTheLimit) {
  constexpr std::uint64_t kAll = UINT64_MAX;
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The rows for 65535 and 4294967295 sit on each limit and one past it; with a maximum of 0 only
  // zero passes.
  const Case cases[] = {
      {"0", kAll, 0},
      {"+7", kAll, 7},
      {"007", kAll, 7},
      {"18446744073709551615", kAll, UINT64_MAX},
      {"18446744073709551616", kAll, std::nullopt},
      {"", kAll, std::nullopt},
      {"+", kAll, std::nullopt},
      {"-1", kAll, std::nullopt},
      {"++1", kAll, std::nullopt},
      {" 1", kAll, std::nullopt},
      {"1 ", kAll, std::nullopt},
      {"1e3", kAll, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu, std::nullopt},
      {"9", 5, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_whole_number(c.text, c.max), c.want) << c.text << " max " << c.max;
}

}  // namespace
}  // namespace quorvane::lib
