/*
 * Checks ByteQueue, a FIFO byte buffer whose bytes are read contiguously through data(). It is
 * checked against a std::deque model under random appends and front drops, and for how its room
 * grows.
 */
#include "pty_ring/byte_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace qr = quorvane::pty_ring;

namespace {

TEST(ByteQueue, MatchesADequeUnderRandomUse) {
  qr::ByteQueue q(64);
  std::deque<std::uint8_t> model;
  std::mt19937 rng(3);
  std::uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Two steps in three append up to 299 numbered bytes. The rest drop up to 399, which may
    // exceed what is held.
    if (rng() % 3 != 0) {
      std::vector<std::uint8_t> chunk(rng() % 300);
      for (auto& b : chunk) b = next++;
      q.append(chunk.data(), chunk.size());
      model.insert(model.end(), chunk.begin(), chunk.end());
    } else {
      const std::size_t n = rng() % 400;
      q.drop_front(n);
      // The model clamps the drop to its size, because drop_front is expected to empty the queue
      // rather than fail.
      model.erase(model.begin(), model.begin() + static_cast<long>(std::min(n, model.size())));
    }
    ASSERT_EQ(q.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(q.data()[0], model.front());
      ASSERT_EQ(q.data()[q.size() - 1], model.back());
    }
  }
  EXPECT_TRUE(std::equal(model.begin(), model.end(), q.data()));
}

TEST(ByteQueue, RoomGrowsOnlyAsNeeded) {
  qr::ByteQueue q(16);
  EXPECT_EQ(q.room(), 16u);
  std::vector<std::uint8_t> bytes(16, 'a');
  q.append(bytes.data(), bytes.size());
  EXPECT_EQ(q.room(), 16u);
  q.drop_front(16);
  q.append(bytes.data(), 8);  // reuses the room: nothing held before it
  EXPECT_EQ(q.room(), 16u);
  std::vector<std::uint8_t> big(1000, 'b');
  q.append(big.data(), big.size());
  // Room grows to at least the 8 + 1000 bytes held.
  EXPECT_GE(q.room(), 1008u);
  q.drop_front(1000);
  EXPECT_EQ(q.size(), 8u);
  EXPECT_EQ(q.data()[0], 'b');

  // A queue whose first room is zero still grows on its first append.
  qr::ByteQueue none(0);
  EXPECT_EQ(none.room(), 0u);
  none.append(bytes.data(), 3);
  EXPECT_EQ(none.size(), 3u);
}

}  // namespace
