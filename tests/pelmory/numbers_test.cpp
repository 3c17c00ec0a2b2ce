/*
 * Checks that parse_u64, parse_u32 and parse_u8 accept decimal digits with surrounding white space
 * trimmed and at most one leading plus sign. They give nullopt for a sign other than one plus, an
 * inner space, a letter, an empty or sign-only input, or a value beyond the target width.
 */
#include "pelmory/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmory {
namespace {

TEST(Numbers, TrimmedDigitsWithOptionalPlusWithinTheWidth) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint8_t> u8;
  };
  // Each row gives the expected result for all three widths on the same input, so one row can show
  // where a width cuts off. For example, 256 fits 32 and 64 bits but not 8, and 4294967296 fits
  // only 64.
  const Case cases[] = {
      {"42", 42, 42, 42},
      {" +7\n", 7, 7, 7},
      {"\xC2\xA0" "5\xE3\x80\x80", 5, 5, 5},  // Unicode white space
      {"255", 255, 255, 255},
      {"256", 256, 256, std::nullopt},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt, std::nullopt},
      {"\xD9\xA3", std::nullopt, std::nullopt, std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    // The input is streamed into the failure message so a failing row names itself.
    EXPECT_EQ(parse_u64(c.in), c.u64) << c.in;
    EXPECT_EQ(parse_u32(c.in), c.u32) << c.in;
    EXPECT_EQ(parse_u8(c.in), c.u8) << c.in;
  }
}

}  // namespace
}  // namespace pelmory
