// The store's uncompressed tail, in its small buffer and in pages: every
// operation is checked against a plain deque of the same bytes.
#include "pty_ring/live_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace qr = quorvane::pty_ring;

namespace {

constexpr std::size_t kBlock = qr::kSealBlock;

// The tail and its model, fed the same numbered bytes.
struct Pair {
  explicit Pair(std::size_t first_room) : tail(first_room) {}

  void append(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(next++ * 131 >> 3);
    tail.append(v.data(), v.size());
    model.insert(model.end(), v.begin(), v.end());
  }
  void drop(std::size_t n) {
    tail.drop_front(n);
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
  }
  // Reads [pos, pos + n) and compares.
  ::testing::AssertionResult same(std::size_t pos, std::size_t n) const {
    std::vector<std::uint8_t> got(n + 1, 0xEE);
    tail.copy_out(pos, n, got.data());
    if (got[n] != 0xEE) return ::testing::AssertionFailure() << "wrote past " << n << " bytes at " << pos;
    for (std::size_t k = 0; k < n; ++k) {
      if (got[k] != model[pos + k]) return ::testing::AssertionFailure() << "byte " << pos + k << " differs";
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult check() const {
    if (tail.size() != model.size()) {
      return ::testing::AssertionFailure() << "size " << tail.size() << " != " << model.size();
    }
    return same(0, model.size());
  }

  qr::LiveTail tail;
  std::deque<std::uint8_t> model;
  std::uint64_t next = 0;
};

// Sizes around the page edges, and ordinary ones.
std::size_t pick_size(std::mt19937& rng) {
  const std::size_t sizes[] = {0, 1, 7, 4096, 65'536, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5, 300'000};
  return rng() % 2 ? sizes[rng() % std::size(sizes)] : rng() % 9000;
}

TEST(LiveTail, MatchesADequeUnderRandomUse) {
  struct Case {
    std::size_t first_room;
    unsigned seed;
  };
  const Case cases[] = {{65'536, 1}, {0, 2}, {1, 3}, {100, 4}, {kBlock, 5}, {65'536, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first room " << c.first_room << " seed " << c.seed);
    Pair p(c.first_room);
    std::mt19937 rng(c.seed);
    for (int step = 0; step < 600; ++step) {
      const unsigned op = rng() % 10;
      if (op < 5) {
        p.append(pick_size(rng));
      } else if (op < 8) {
        p.drop(pick_size(rng));
      } else if (op == 8 && p.model.size() >= kBlock) {
        qr::SealJobPtr job = p.tail.take_front_block();
        ASSERT_TRUE(std::equal(job->raw.begin(), job->raw.end(), p.model.begin())) << step;
        p.model.erase(p.model.begin(), p.model.begin() + kBlock);
      } else if (op == 9 && rng() % 8 == 0) {
        p.tail.clear();
        p.model.clear();
      }
      ASSERT_EQ(p.tail.size(), p.model.size()) << step;
      if (step % 25 == 0) {
        ASSERT_TRUE(p.check()) << step;
      }
      if (!p.model.empty()) {
        const std::size_t pos = rng() % p.model.size();
        const std::size_t most = std::min<std::size_t>(p.model.size() - pos, 3 * kBlock);
        ASSERT_TRUE(p.same(pos, rng() % (most + 1))) << step;
      }
    }
  }
}

// Reads that start, end or cross at every page edge, with the front of the
// first page dropped by several amounts.
TEST(LiveTail, ReadsAcrossPageEdges) {
  const std::size_t drops[] = {0, 1, 4095, kBlock - 1, kBlock, kBlock + 3};
  for (std::size_t dropped : drops) {
    SCOPED_TRACE(dropped);
    Pair p(65'536);
    p.append(10'000);
    p.append(5 * kBlock);  // leaves the small buffer on the way
    p.drop(dropped);
    ASSERT_TRUE(p.tail.paged());
    ASSERT_TRUE(p.check());
    const std::size_t size = p.model.size();
    for (std::size_t edge = kBlock - dropped % kBlock; edge < size; edge += kBlock) {
      for (std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
        for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{kBlock + 1}}) {
          const std::size_t pos = edge >= before ? edge - before : 0;
          const std::size_t end = std::min(size, edge + after);
          ASSERT_TRUE(p.same(pos, end - pos)) << edge << " " << before << " " << after;
        }
      }
    }
  }
}

// A whole front page is handed over as it is; later appends never touch it.
TEST(LiveTail, HandedOverBlockStaysUnchanged) {
  Pair p(65'536);
  p.append(3 * kBlock + 100);
  const std::vector<std::uint8_t> first(p.model.begin(), p.model.begin() + kBlock);
  qr::SealJobPtr job = p.tail.take_front_block();
  p.model.erase(p.model.begin(), p.model.begin() + kBlock);
  for (int i = 0; i < 200; ++i) {
    p.append(4096);
    if (p.model.size() > 2 * kBlock) {
      qr::SealJobPtr next = p.tail.take_front_block();
      ASSERT_TRUE(std::equal(next->raw.begin(), next->raw.end(), p.model.begin()));
      p.model.erase(p.model.begin(), p.model.begin() + kBlock);
    }
  }
  EXPECT_TRUE(std::equal(job->raw.begin(), job->raw.end(), first.begin()));
  EXPECT_TRUE(p.check());
}

// A small tail stays in its first buffer; a large one holds no more pages
// than its bytes need, and gives the first buffer back.
TEST(LiveTail, RoomFollowsWhatIsHeld) {
  qr::LiveTail none(0);
  EXPECT_EQ(none.room(), 0u);

  Pair p(65'536);
  EXPECT_EQ(p.tail.room(), 65'536u);
  for (int i = 0; i < 15; ++i) p.append(4096);
  EXPECT_EQ(p.tail.room(), 65'536u);
  EXPECT_FALSE(p.tail.paged());
  p.append(kBlock - p.model.size());  // exactly one block still fits the buffer
  EXPECT_FALSE(p.tail.paged());
  EXPECT_LE(p.tail.room(), kBlock);
  p.append(1);
  EXPECT_TRUE(p.tail.paged());
  EXPECT_EQ(p.tail.room(), 2 * kBlock);
  p.append(kBlock);
  EXPECT_EQ(p.tail.room(), 3 * kBlock);
  p.drop(2 * kBlock);  // the two full pages in front go
  EXPECT_EQ(p.tail.room(), kBlock);
  p.drop(1);  // the tail is empty: its last page is written from the start again
  EXPECT_EQ(p.tail.size(), 0u);
  EXPECT_EQ(p.tail.room(), kBlock);
  p.append(kBlock);
  EXPECT_EQ(p.tail.room(), kBlock);
  EXPECT_TRUE(p.check());
  p.tail.clear();
  EXPECT_EQ(p.tail.room(), 0u);
}

}  // namespace
