#include "pelmory/cpu.h"

#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace pelmory {
namespace {

using testing::TreeFixture;

TEST(CountCpus, PerCpuLinesAtLeastOne) {
  struct Case {
    const char* stat;
    std::uint64_t cpus;
  };
  const Case cases[] = {
      {"cpu\ncpu0 1 2\ncpu1 3 4\ncpuX 5\nintr 1\n", 4},  // the bare "cpu" line counts too
      {"cpu  10 20 30\n", 1},
      {"cpu  10 20\ncpu0 1\r\ncpu1 2\ncpu2 3\nctxt 9\n", 3},
      {"cpu\t1\ncpu0 1", 1},  // a tab is a blank too; the last line needs no line feed
      {"", 1},
      {"intr 5\n", 1},
  };
  for (const auto& c : cases) {
    TreeFixture fx;
    fx.write("stat", c.stat);
    EXPECT_EQ(count_cpus(fx.root()), c.cpus) << c.stat;
  }
  TreeFixture missing;
  EXPECT_EQ(count_cpus(missing.root()), 1u);
}

TEST(TotalCpuTicks, EveryColumnOfTheFirstLine) {
  struct Case {
    const char* stat;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 100 100\n", 55},
      {"cpu  1 2 3 4\n", 10},  // older kernels have fewer columns
      {"cpu 1 x 2 -3 +4\n", 7},
      {"cpu 18446744073709551615 2\n", 1},  // the sum wraps
      {"cpu\n", 0},
      {"", 0},
      {"\ncpu 5\n", 0},  // only the first line counts
  };
  for (const auto& c : cases) {
    TreeFixture fx;
    fx.write("stat", c.stat);
    EXPECT_EQ(total_cpu_ticks(fx.root()), c.total) << c.stat;
  }
  TreeFixture missing;
  EXPECT_EQ(total_cpu_ticks(missing.root()), 0u);
}

}  // namespace
}  // namespace pelmory
