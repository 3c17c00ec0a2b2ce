// Handing freed memory back gives up the calling thread's heap as if the
// thread ended; what the thread still uses must stay intact, and the
// thread must go on allocating and freeing (its own old blocks included)
// as before, as must other threads that free its blocks.
#include "lib/memory_return.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace quorvane::lib {
namespace {

// Blocks of many sizes (small, medium, large) filled with a pattern of
// their own, so that a page handed back under a live block shows.
struct Blocks {
  std::vector<std::unique_ptr<unsigned char[]>> data;
  std::vector<std::size_t> sizes;

  void add(std::size_t count, std::size_t seed) {
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t i = data.size();
      const std::size_t size = 16 + (i * 7919 + seed) % (i % 10 == 0 ? 600'000 : 4'000);
      auto p = std::make_unique<unsigned char[]>(size);
      std::memset(p.get(), static_cast<int>((i + seed) & 0xff), size);
      data.push_back(std::move(p));
      sizes.push_back(size);
    }
  }

  // Frees every other block: pages end up partly used.
  void thin() {
    for (std::size_t i = 0; i < data.size(); i += 2) data[i].reset();
  }

  bool intact(std::size_t seed) const {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (!data[i]) continue;
      const auto want = static_cast<unsigned char>((i + seed) & 0xff);
      for (std::size_t k = 0; k < sizes[i]; k += 509) {
        if (data[i][k] != want) return false;
      }
      if (data[i][sizes[i] - 1] != want) return false;
    }
    return true;
  }
};

TEST(MemoryReturn, LiveBlocksSurviveAndTheThreadGoesOn) {
  Blocks handed_over;
  std::thread worker([&] {
    Blocks mine;
    mine.add(3000, 1);
    mine.thin();
    handed_over.add(500, 2);
    return_free_memory();
    EXPECT_TRUE(mine.intact(1));
    // Allocating again takes a fresh heap; the old blocks are freed into
    // the heap given up, some here and some on another thread.
    Blocks after;
    after.add(2000, 3);
    mine.data.clear();
    return_free_memory();
    return_free_memory();  // twice in a row: nothing left to give up
    after.add(100, 3);
    EXPECT_TRUE(after.intact(3));
  });
  worker.join();
  EXPECT_TRUE(handed_over.intact(2));
  handed_over.thin();
  return_free_memory();  // on this thread too
  EXPECT_TRUE(handed_over.intact(2));
  handed_over.data.clear();
  Blocks here;
  here.add(1000, 4);
  EXPECT_TRUE(here.intact(4));
}

}  // namespace
}  // namespace quorvane::lib
