/*
 * Checks that Guarded keeps every update made through with() from several threads, and that Result
 * and Status hold either a value or an error with its message.
 */
#include "lib/guarded.h"
#include "lib/result.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane::lib {
namespace {

TEST(Guarded, ConcurrentUpdatesAreNotLost) {
  Guarded<int> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counter.with([](int& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each add 10000, so any lost update would leave the total below 40000.
  EXPECT_EQ(counter.snapshot(), 40000);
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> good(std::string("x"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "x");
  Result<std::string> bad(make_error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "boom");
  // value_or gives the fallback here because bad holds an error.
  EXPECT_EQ(bad.value_or("y"), "y");
  Status s = make_error("no");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Status::Ok().ok());
}

}  // namespace
}  // namespace quorvane::lib
