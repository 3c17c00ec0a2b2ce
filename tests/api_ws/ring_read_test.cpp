#include <gtest/gtest.h>

#include <random>

#include "api_ws/ring_read.h"

namespace quorvane::api_ws {
namespace {

// Reads from every kind of offset give exactly what read_from gives: inside
// the tail, inside a sealed chunk, before the start, at and past the end.
TEST(RingRead, MatchesReadFrom) {
  pty_ring::PtyRing ring(1'048'576);
  std::mt19937 rng(3);
  std::vector<std::uint8_t> chunk(70'000);
  for (int round = 0; round < 40; ++round) {
    for (auto& b : chunk) b = static_cast<std::uint8_t>('a' + rng() % 8);
    ring.push(chunk);
  }
  ASSERT_FALSE(ring.chunks().empty());
  ASSERT_GT(ring.start(), 0u);
  const std::uint64_t tail_start = ring.start() + ring.sealed_len();
  const std::vector<std::uint64_t> offsets = {0,           ring.start(),     ring.start() + 1,
                                              ring.start() + 131'072 + 5, tail_start - 1, tail_start,
                                              ring.end() - 1, ring.end(),      ring.end() + 10};
  for (std::uint64_t off : offsets) {
    EXPECT_EQ(assemble(copy_for_read(ring, off)), ring.read_from(off)) << off;
  }
}

}  // namespace
}  // namespace quorvane::api_ws
