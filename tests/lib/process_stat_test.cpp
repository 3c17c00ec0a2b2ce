/*
 * Checks that parse_start_time takes field 22 of a stat line even when the parenthesised name
 * holds ") ", and yields nothing for short or malformed lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/process_stat.h"

namespace quorvane::lib {
namespace {

TEST(ProcessStat, StartTimeIsField22) {
  std::string stat = "42 (a) b) S";
  for (int f = 4; f <= 21; ++f) stat += " " + std::to_string(f);
  EXPECT_EQ(parse_start_time(stat + " 987654 23 24\n"), 987654u);
  EXPECT_EQ(parse_start_time(stat), std::nullopt);
  EXPECT_EQ(parse_start_time("garbage"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::lib
