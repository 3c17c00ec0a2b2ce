#include "lib/unix_time.h"

#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

// The one wall clock in milliseconds: after 2020 and in step with the seconds.
TEST(UnixTime, MillisAgreeWithSeconds) {
  const std::uint64_t ms = unix_millis_now();
  const std::uint64_t s = unix_seconds_now();
  EXPECT_GT(ms, 1600000000000u);
  EXPECT_LE(ms / 1000, s);
  EXPECT_LE(s - ms / 1000, 1u);
}

}  // namespace
}  // namespace quorvane::lib
