/*
 * Checks char_width against a table of code points: plain text gives 1, combining and zero-width
 * ones give 0, wide ones give 2, and 0x110000, one past the last Unicode code point, gives 1.
 */
#include "term/width.h"

#include <gtest/gtest.h>

namespace quorvane::term {
namespace {

TEST(Width, Table) {
  struct Case {
    char32_t cp;
    int width;
  };
  const Case cases[] = {
      {U'a', 1},        {U'~', 1},        {0x00e9, 1},  {0x00ad, 1},  {0x0301, 0},  {0x0483, 0},
      {0x1160, 0},      {0x200b, 0},      {0x200d, 0},  {0xfe0f, 0},  {0x4f60, 2},  {0x3042, 2},
      {0xac00, 2},      {0xff21, 2},      {0x2500, 1},  {0x2705, 2},  {0x274c, 2},  {0x26a0, 1},
      {0x1f600, 2},     {0x20000, 2},     {0x2fffd, 2}, {0x3fffd, 2}, {0xe0001, 0},
      {0x110000, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(char_width(c.cp), c.width) << std::hex << static_cast<unsigned>(c.cp);
}

}  // namespace
}  // namespace quorvane::term
