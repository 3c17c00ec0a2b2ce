#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <utility>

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

// A bounded read gives the first `max_bytes` of the same bytes, whether it
// ends inside a sealed chunk, at a chunk's edge, or inside the tail.
TEST(RingRead, BoundedReadIsAPrefix) {
  pty_ring::PtyRing ring(1'048'576);
  std::mt19937 rng(5);
  std::vector<std::uint8_t> chunk(70'000);
  for (int round = 0; round < 40; ++round) {
    for (auto& b : chunk) b = static_cast<std::uint8_t>('a' + rng() % 8);
    ring.push(chunk);
  }
  const std::uint64_t tail_start = ring.start() + ring.sealed_len();
  for (std::uint64_t off : {ring.start(), ring.start() + 1000, tail_start - 10, tail_start + 3}) {
    const std::vector<std::uint8_t> whole = ring.read_from(off);
    for (std::uint64_t max : {std::uint64_t{1}, std::uint64_t{131'072} - (off - ring.start()) % 131'072,
                              std::uint64_t{200'000}, std::uint64_t{262'144}, whole.size() + std::uint64_t{5}}) {
      const RingCopy copy = copy_for_read(ring, off, max);
      const std::uint64_t want = std::min<std::uint64_t>(max, whole.size());
      EXPECT_EQ(copy.to - copy.from, want) << off << " " << max;
      const std::vector<std::uint8_t> got = assemble(copy_for_read(ring, off, max));
      EXPECT_EQ(got, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(want)))
          << off << " " << max;
    }
  }
}

// A copy taken while blocks are still being compressed assembles the same
// bytes after the store has taken the compressed blocks in, evicted them,
// or gone altogether.
TEST(RingRead, CopyOfPendingBlocksOutlivesTheStore) {
  pty_ring::Sealer& sealer = pty_ring::Sealer::instance();
  sealer.wait_idle_for_test();
  sealer.set_limits_for_test(1000, 1000);
  sealer.pause_for_test(true);
  auto ring = std::make_unique<pty_ring::PtyRing>(1'048'576);
  std::mt19937 rng(9);
  std::vector<std::uint8_t> chunk(70'000);
  for (int round = 0; round < 14; ++round) {
    for (auto& b : chunk) b = static_cast<std::uint8_t>('a' + rng() % 8);
    ring->push(chunk);
  }
  ASSERT_GT(ring->pending_seals(), 2u);
  const std::uint64_t start = ring->start();
  std::vector<std::pair<RingCopy, std::vector<std::uint8_t>>> copies;
  for (std::uint64_t off : {start, start + 5000, start + 131'072, start + 300'000}) {
    for (std::uint64_t max : {std::uint64_t{1000}, std::uint64_t{200'000}, UINT64_MAX}) {
      copies.emplace_back(copy_for_read(*ring, off, max), ring->read_from(off));
      const std::uint64_t want = std::min<std::uint64_t>(max, copies.back().second.size());
      copies.back().second.resize(static_cast<std::size_t>(want));
    }
  }
  ring->drain_seals();
  for (int round = 0; round < 20; ++round) ring->push(chunk);
  ring.reset();
  sealer.set_limits_for_test(pty_ring::Sealer::kDefaultPerStore, pty_ring::Sealer::kDefaultOverall);
  sealer.pause_for_test(false);
  for (auto& [copy, want] : copies) EXPECT_EQ(assemble(std::move(copy)), want);
  sealer.wait_idle_for_test();
}

}  // namespace
}  // namespace quorvane::api_ws
