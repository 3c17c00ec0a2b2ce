// The store with its blocks compressed in the background: what readers see,
// offsets and eviction are the same whether a block's compression is pending,
// finished, or done on the writer's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "lib/counting_allocator.h"
#include "lib/memory_return.h"
#include "pty_ring/pty_ring.h"
#include "pty_ring/sealer.h"

namespace qr = quorvane::pty_ring;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A stream of output with runs of text and of noise, so blocks compress
// differently and any misplaced byte shows.
std::vector<std::uint8_t> make_stream(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    const bool noisy = ((i >> 15) + seed) % 3 == 0;
    v[i] = noisy ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(0x20 + (i * 7 + (i >> 11)) % 95);
  }
  return v;
}

std::vector<std::uint8_t> expected_from(const std::vector<std::uint8_t>& stream, const qr::PtyRing& ring,
                                        std::uint64_t offset) {
  const std::uint64_t from = std::max(offset, ring.start());
  if (from >= ring.end()) return {};
  return std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                   stream.begin() + static_cast<std::ptrdiff_t>(ring.end()));
}

// Offsets every kind of read starts from: before the store, chunk edges,
// inside chunks, the tail, the end.
std::vector<std::uint64_t> read_offsets(const qr::PtyRing& ring) {
  const std::uint64_t s = ring.start();
  const std::uint64_t tail = s + ring.sealed_len();
  std::vector<std::uint64_t> v = {0, s, s + 1, s + 131'071, s + 131'072, s + 2 * 131'072 + 999, tail - 1,
                                  tail, tail + 17, ring.end() - 1, ring.end(), ring.end() + 5};
  if (s > 0) v.push_back(s - 1);
  return v;
}

std::size_t chunks_pending(const qr::PtyRing& ring) {
  std::size_t n = 0;
  for (const auto& c : ring.chunks()) n += c.pending_raw ? 1 : 0;
  return n;
}

void push_pieces(qr::PtyRing& ring, const std::vector<std::uint8_t>& stream, std::size_t from, std::size_t to,
                 std::size_t piece) {
  for (std::size_t off = from; off < to; off += piece) {
    const std::size_t n = std::min(piece, to - off);
    ring.push(std::span<const std::uint8_t>(stream.data() + off, n));
  }
}

class BackgroundSeal : public ::testing::Test {
 protected:
  void TearDown() override {
    qr::Sealer& s = qr::Sealer::instance();
    s.set_limits_for_test(qr::Sealer::kDefaultPerStore, qr::Sealer::kDefaultOverall);
    s.pause_for_test(false);
    s.wait_idle_for_test();
  }

  // Holds every job in the queue, and lets one store have many outstanding.
  static void pause_with_room(std::size_t per_store = 1000, std::size_t overall = 1000) {
    qr::Sealer& s = qr::Sealer::instance();
    s.wait_idle_for_test();
    s.set_limits_for_test(per_store, overall);
    s.pause_for_test(true);
  }
};

TEST_F(BackgroundSeal, ReadsWhilePendingEqualReadsAfterDraining) {
  pause_with_room();
  const auto stream = make_stream(3 * MiB, 1);
  qr::PtyRing ring(qr::kTabRingCapacity);
  push_pieces(ring, stream, 0, stream.size(), 4096);
  ASSERT_GE(ring.chunks().size(), 20u);
  ASSERT_EQ(ring.pending_seals(), ring.chunks().size());
  ASSERT_EQ(chunks_pending(ring), ring.chunks().size());

  std::vector<std::vector<std::uint8_t>> before;
  for (std::uint64_t off : read_offsets(ring)) {
    before.push_back(ring.read_from(off));
    EXPECT_EQ(before.back(), expected_from(stream, ring, off)) << off;
  }
  // Part-way: the sealer has finished blocks the store has not taken in yet.
  qr::Sealer::instance().pause_for_test(false);
  qr::Sealer::instance().wait_idle_for_test();
  std::size_t i = 0;
  for (std::uint64_t off : read_offsets(ring)) EXPECT_EQ(ring.read_from(off), before[i++]) << off;

  ring.drain_seals();
  EXPECT_EQ(ring.pending_seals(), 0u);
  EXPECT_EQ(chunks_pending(ring), 0u);
  for (const auto& c : ring.chunks()) EXPECT_FALSE(c.compressed.empty());
  i = 0;
  for (std::uint64_t off : read_offsets(ring)) EXPECT_EQ(ring.read_from(off), before[i++]) << off;
}

// The tail's pages are handed to the sealer whole: reads across the edge
// between the newest pending block and the tail, and inside the tail, stay
// right while the writer goes on filling new pages, and after compression.
TEST_F(BackgroundSeal, TailReadsWhileItsPagesArePending) {
  pause_with_room();
  const auto stream = make_stream(3 * MiB, 12);
  qr::PtyRing ring(qr::kTabRingCapacity);
  std::mt19937 rng(12);
  std::size_t off = 0;
  while (off < stream.size()) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 20'000, stream.size() - off);
    ring.push(std::span<const std::uint8_t>(stream.data() + off, n));
    off += n;
    const std::uint64_t tail = ring.start() + ring.sealed_len();
    for (std::uint64_t at : {tail > 5000 ? tail - 5000 : 0, tail, tail + 1 + rng() % qr::kSealBlock}) {
      ASSERT_EQ(ring.read_from(at), expected_from(stream, ring, at)) << off << " " << at;
    }
  }
  ASSERT_GT(ring.pending_seals(), 10u);
  EXPECT_EQ(chunks_pending(ring), ring.pending_seals());
  const std::vector<qr::SealedChunk> copies(ring.chunks().begin(), ring.chunks().end());
  qr::Sealer::instance().pause_for_test(false);
  ring.drain_seals();
  EXPECT_EQ(ring.read_from(0), expected_from(stream, ring, 0));
  // The raw blocks held by the copies are the bytes they were handed over with.
  std::vector<std::uint8_t> block(qr::kSealBlock);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_EQ(qr::chunk_read(copies[i], 0, qr::kSealBlock, block.data()), qr::kSealBlock);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), stream.begin() + static_cast<std::ptrdiff_t>(i * qr::kSealBlock)))
        << i;
  }
}

// A drain with the sealer stopped compresses on the calling thread.
TEST_F(BackgroundSeal, DrainCompressesWhatNoThreadStarted) {
  pause_with_room();
  const auto stream = make_stream(1 * MiB, 2);
  qr::PtyRing ring(qr::kTabRingCapacity);
  push_pieces(ring, stream, 0, stream.size(), 65'536);
  ASSERT_GT(ring.pending_seals(), 0u);
  ring.drain_seals();
  EXPECT_EQ(ring.pending_seals(), 0u);
  EXPECT_EQ(chunks_pending(ring), 0u);
  EXPECT_EQ(ring.read_from(0), expected_from(stream, ring, 0));
}

// Offsets, lengths and eviction follow the same steps whether blocks are
// compressed in the background, held pending, or compressed inline.
TEST_F(BackgroundSeal, OffsetsMatchInlineSealing) {
  const auto stream = make_stream(7 * MiB, 3);
  struct Mode {
    const char* what;
    std::size_t per_store;
    bool paused;
  };
  const Mode modes[] = {{"background", qr::Sealer::kDefaultPerStore, false}, {"pending", 1000, true}};
  const std::size_t pieces[] = {1, 4096, 65'536, 300 * KiB, 5 * MiB};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    qr::Sealer::instance().wait_idle_for_test();
    qr::PtyRing inline_ring(qr::kTabRingCapacity);
    qr::PtyRing ring(qr::kTabRingCapacity);
    std::mt19937 rng(4);
    std::size_t off = 0;
    while (off < stream.size()) {
      const std::size_t n = std::min(pieces[rng() % 5] + rng() % 5000, stream.size() - off);
      const std::span<const std::uint8_t> bytes(stream.data() + off, n);
      qr::Sealer::instance().set_limits_for_test(0, 0);
      qr::Sealer::instance().pause_for_test(false);
      inline_ring.push(bytes);
      qr::Sealer::instance().set_limits_for_test(m.per_store, 1000);
      qr::Sealer::instance().pause_for_test(m.paused);
      ring.push(bytes);
      off += n;
      ASSERT_EQ(ring.start(), inline_ring.start()) << off;
      ASSERT_EQ(ring.end(), inline_ring.end()) << off;
      ASSERT_EQ(ring.sealed_len(), inline_ring.sealed_len()) << off;
      ASSERT_EQ(ring.live_len(), inline_ring.live_len()) << off;
      ASSERT_EQ(ring.chunks().size(), inline_ring.chunks().size()) << off;
      ASSERT_EQ(ring.output_end()->load(), inline_ring.end()) << off;
    }
    EXPECT_GT(inline_ring.start(), 0u);
    EXPECT_EQ(ring.read_from(0), inline_ring.read_from(0));
    ring.drain_seals();
    for (std::size_t i = 0; i < ring.chunks().size(); ++i) {
      EXPECT_EQ(ring.chunks()[i].compressed, inline_ring.chunks()[i].compressed) << i;
    }
  }
}

// Blocks dropped from the front while still pending are withdrawn: the
// sealer skips them, and what is still held reads right.
TEST_F(BackgroundSeal, EvictionOfPendingBlocks) {
  pause_with_room();
  const auto stream = make_stream(6 * MiB, 5);
  const qr::SealerCounts before = qr::Sealer::instance().counts_for_test();
  qr::PtyRing ring(qr::kTabRingCapacity);
  push_pieces(ring, stream, 0, stream.size(), 65'536);
  const std::uint64_t sealed_blocks = (ring.start() + ring.sealed_len()) / qr::kSealBlock;
  const std::uint64_t evicted_blocks = ring.start() / qr::kSealBlock;
  ASSERT_GT(evicted_blocks, 0u);
  EXPECT_EQ(ring.start() % qr::kSealBlock, 0u);
  EXPECT_LE(ring.end() - ring.start(), qr::kTabRingCapacity);
  EXPECT_EQ(ring.pending_seals(), ring.chunks().size());
  EXPECT_EQ(chunks_pending(ring), ring.chunks().size());
  for (std::uint64_t off : read_offsets(ring)) EXPECT_EQ(ring.read_from(off), expected_from(stream, ring, off));

  qr::Sealer::instance().pause_for_test(false);
  qr::Sealer::instance().wait_idle_for_test();
  const qr::SealerCounts after = qr::Sealer::instance().counts_for_test();
  EXPECT_EQ(after.skipped - before.skipped, evicted_blocks);
  EXPECT_EQ(after.compressed - before.compressed, sealed_blocks - evicted_blocks);
  ring.drain_seals();
  EXPECT_EQ(ring.read_from(0), expected_from(stream, ring, 0));
}

// One push larger than the store drops every pending block at once.
TEST_F(BackgroundSeal, HugePushWithdrawsEveryPendingBlock) {
  pause_with_room();
  const auto stream = make_stream(7 * MiB, 6);
  const qr::SealerCounts before = qr::Sealer::instance().counts_for_test();
  qr::PtyRing ring(qr::kTabRingCapacity);
  push_pieces(ring, stream, 0, 2 * MiB, 4096);
  const std::size_t dropped = ring.pending_seals();
  ASSERT_GT(dropped, 0u);
  push_pieces(ring, stream, 2 * MiB, stream.size(), 5 * MiB);
  EXPECT_EQ(ring.start(), stream.size() - qr::kTabRingCapacity);
  EXPECT_EQ(ring.pending_seals(), ring.chunks().size());
  EXPECT_EQ(ring.read_from(0), expected_from(stream, ring, 0));
  const std::size_t held = ring.pending_seals();
  qr::Sealer::instance().pause_for_test(false);
  qr::Sealer::instance().wait_idle_for_test();
  const qr::SealerCounts after = qr::Sealer::instance().counts_for_test();
  EXPECT_EQ(after.skipped - before.skipped, dropped);
  EXPECT_EQ(after.compressed - before.compressed, held);
}

// A store dropped with blocks pending withdraws them; copies of its chunks
// taken before stay readable on their own.
TEST_F(BackgroundSeal, DestructionWithWorkPending) {
  pause_with_room();
  const auto stream = make_stream(2 * MiB, 7);
  const qr::SealerCounts before = qr::Sealer::instance().counts_for_test();
  auto ring = std::make_unique<qr::PtyRing>(qr::kTabRingCapacity);
  push_pieces(*ring, stream, 0, stream.size(), 4096);
  const std::size_t pending = ring->pending_seals();
  ASSERT_GT(pending, 0u);
  const std::vector<qr::SealedChunk> copies(ring->chunks().begin(), ring->chunks().end());
  ring.reset();

  qr::Sealer::instance().pause_for_test(false);
  qr::Sealer::instance().wait_idle_for_test();
  const qr::SealerCounts after = qr::Sealer::instance().counts_for_test();
  EXPECT_EQ(after.skipped - before.skipped, pending);
  EXPECT_EQ(after.compressed, before.compressed);

  std::vector<std::uint8_t> block(qr::kSealBlock);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_TRUE(copies[i].pending_raw);
    ASSERT_EQ(qr::chunk_read(copies[i], 0, qr::kSealBlock, block.data()), qr::kSealBlock);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), stream.begin() + static_cast<std::ptrdiff_t>(i * qr::kSealBlock)))
        << i;
  }
}

// The sealer threads allocate the compressed bytes; a store dropped on
// another thread while they have no work frees them into those threads'
// pages. They hand the pages back to the system soon after, without more
// work coming: the allocator's committed memory falls by about what the
// store held compressed.
TEST_F(BackgroundSeal, CompressedOutputFreedWhileIdleGoesBackToTheSystem) {
#if defined(QV_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizer's allocator keeps the blocks";
#endif
  pause_with_room();
  // Noise in base64 lines, as a program printing it would show: a block
  // compresses to about three quarters, so the store holds 2.5 MiB or so.
  constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> noise(qr::kTabRingCapacity - 512 * KiB);
  std::mt19937 rng(21);
  for (std::size_t i = 0; i < noise.size(); ++i) {
    noise[i] = i % 201 == 200 ? '\n' : static_cast<std::uint8_t>(kBase64[rng() % 64]);
  }
  auto ring = std::make_unique<qr::PtyRing>(qr::kTabRingCapacity);
  push_pieces(*ring, noise, 0, noise.size(), 16 * KiB);
  ASSERT_EQ(ring->pending_seals(), ring->chunks().size());
  qr::Sealer::instance().pause_for_test(false);
  qr::Sealer::instance().wait_idle_for_test();
  ring->drain_seals();
  std::uint64_t compressed = 0;
  for (const auto& c : ring->chunks()) compressed += c.compressed.size();
  ASSERT_GT(compressed, 2 * MiB);
  // Whatever the sealer threads do once their work is over comes first, and
  // what this thread freed so far is handed back now, not while it waits.
  std::this_thread::sleep_for(2 * qr::Sealer::kReturnAfter);
  quorvane::lib::return_free_pages();

  const std::uint64_t before = quorvane::lib::committed_bytes();
  ring.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uint64_t now = quorvane::lib::committed_bytes();
  while (now + compressed / 2 > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = quorvane::lib::committed_bytes();
  }
  EXPECT_LE(now + compressed / 2, before) << "committed before " << before << ", now " << now << ", compressed "
                                          << compressed;
}

// Stores dropped by several threads while the sealer works on their blocks.
TEST_F(BackgroundSeal, DestructionWhileSealerRuns) {
  const auto stream = make_stream(3 * MiB, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 6; ++round) {
        auto shared = qr::make_shared_ring(qr::kTabRingCapacity);
        for (std::size_t off = 0; off < stream.size(); off += 16 * KiB) {
          shared->with([&](qr::PtyRing& r) { r.push(std::span<const std::uint8_t>(stream.data() + off, 16 * KiB)); });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  qr::Sealer::instance().wait_idle_for_test();
}

// Blocks handed over at any pace, from back to back to far apart, are all
// compressed by the sealer threads, whether a thread was still looking for
// work or asleep when the block came (a job nobody takes hangs the wait).
TEST_F(BackgroundSeal, EveryBlockIsTakenWhateverThePace) {
  const auto stream = make_stream(qr::kSealThreshold + 24 * qr::kSealBlock, 13);
  struct Pace {
    std::chrono::microseconds gap;
    bool wait_each;  // each block is done before the next comes
  };
  const Pace paces[] = {{std::chrono::microseconds(0), false},
                        {std::chrono::microseconds(0), true},
                        {std::chrono::microseconds(100), true},
                        {std::chrono::microseconds(400), false},
                        {std::chrono::microseconds(3000), true}};
  qr::Sealer::instance().wait_idle_for_test();
  for (const Pace& pace : paces) {
    SCOPED_TRACE(::testing::Message() << pace.gap.count() << " us, wait each " << pace.wait_each);
    const qr::SealerCounts before = qr::Sealer::instance().counts_for_test();
    qr::PtyRing ring(qr::kTabRingCapacity);
    push_pieces(ring, stream, 0, qr::kSealThreshold, 65'536);
    std::size_t inline_blocks = 0;
    for (std::size_t off = qr::kSealThreshold; off < stream.size(); off += qr::kSealBlock) {
      std::this_thread::sleep_for(pace.gap);
      ring.push(std::span<const std::uint8_t>(stream.data() + off, qr::kSealBlock));
      // Over the limit, a block is compressed here and never pending.
      if (!ring.chunks().back().pending_raw) ++inline_blocks;
      if (pace.wait_each) qr::Sealer::instance().wait_idle_for_test();
    }
    qr::Sealer::instance().wait_idle_for_test();
    const qr::SealerCounts after = qr::Sealer::instance().counts_for_test();
    EXPECT_EQ(after.compressed - before.compressed + inline_blocks, ring.chunks().size());
    ring.collect_seals();
    EXPECT_EQ(ring.pending_seals(), 0u);
    EXPECT_EQ(ring.read_from(0), expected_from(stream, ring, 0));
  }
}

// When the sealer is behind, a store compresses on its own thread: never
// more outstanding than the limits, per store and overall.
TEST_F(BackgroundSeal, InlineWhenSealerIsBehind) {
  pause_with_room(2, 3);
  const auto stream = make_stream(2 * MiB, 9);
  qr::PtyRing a(qr::kTabRingCapacity);
  push_pieces(a, stream, 0, stream.size(), 4096);
  EXPECT_EQ(a.pending_seals(), 2u);
  EXPECT_EQ(chunks_pending(a), 2u);
  ASSERT_GT(a.chunks().size(), 2u);
  for (std::size_t i = 2; i < a.chunks().size(); ++i) {
    EXPECT_FALSE(a.chunks()[i].pending_raw) << i;
    EXPECT_FALSE(a.chunks()[i].compressed.empty()) << i;
  }
  qr::PtyRing b(qr::kTabRingCapacity);
  push_pieces(b, stream, 0, stream.size(), 4096);
  EXPECT_EQ(b.pending_seals(), 1u);  // the overall limit is reached
  EXPECT_EQ(a.read_from(0), expected_from(stream, a, 0));
  EXPECT_EQ(b.read_from(0), expected_from(stream, b, 0));

  qr::Sealer::instance().set_limits_for_test(0, 0);
  qr::PtyRing c(qr::kTabRingCapacity);
  push_pieces(c, stream, 0, stream.size(), 4096);
  EXPECT_EQ(c.pending_seals(), 0u);
  EXPECT_EQ(c.read_from(0), expected_from(stream, c, 0));
}

// Stores of 512 KiB or less never seal, sealer or not.
TEST_F(BackgroundSeal, SmallStoresNeverSeal) {
  pause_with_room();
  const auto stream = make_stream(2 * MiB, 10);
  qr::PtyRing ring(512 * KiB);
  push_pieces(ring, stream, 0, stream.size(), 4096);
  EXPECT_TRUE(ring.chunks().empty());
  EXPECT_EQ(ring.pending_seals(), 0u);
  EXPECT_EQ(ring.read_from(0), expected_from(stream, ring, 0));
}

// Many stores written by several threads at once, each read back whole
// against a plain copy of what was written, while other threads read them.
TEST_F(BackgroundSeal, ManyStoresFromSeveralThreads) {
  constexpr int kWriters = 6;
  constexpr int kStoresPerWriter = 3;
  struct Store {
    std::vector<std::uint8_t> stream;
    qr::PtyRingHandle ring;
    std::atomic<std::uint64_t> pushed{0};
  };
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kWriters * kStoresPerWriter; ++i) {
    auto s = std::make_unique<Store>();
    s->stream = make_stream(5 * MiB + static_cast<std::size_t>(i) * 77'777, 100 + static_cast<unsigned>(i));
    s->ring = qr::make_shared_ring(qr::kTabRingCapacity);
    stores.push_back(std::move(s));
  }
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(50 + static_cast<unsigned>(r));
      while (writing.load()) {
        Store& s = *stores[rng() % stores.size()];
        s.ring->with([&](qr::PtyRing& ring) {
          const std::uint64_t off = ring.start() + rng() % (ring.end() - ring.start() + 1);
          if (ring.read_from(off) != expected_from(s.stream, ring, off)) bad_reads.fetch_add(1);
        });
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(200 + static_cast<unsigned>(w));
      bool more = true;
      while (more) {
        more = false;
        for (int k = 0; k < kStoresPerWriter; ++k) {
          Store& s = *stores[static_cast<std::size_t>(w * kStoresPerWriter + k)];
          const std::uint64_t off = s.pushed.load();
          if (off >= s.stream.size()) continue;
          more = true;
          const std::size_t n = std::min<std::size_t>(1 + rng() % 70'000, s.stream.size() - off);
          s.ring->with([&](qr::PtyRing& r) { r.push(std::span<const std::uint8_t>(s.stream.data() + off, n)); });
          s.pushed.store(off + n);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  writing.store(false);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);

  for (auto& s : stores) {
    s->ring->with([&](qr::PtyRing& ring) {
      EXPECT_EQ(ring.end(), s->stream.size());
      EXPECT_EQ(ring.read_from(0), expected_from(s->stream, ring, 0));
      ring.drain_seals();
      EXPECT_EQ(ring.pending_seals(), 0u);
      EXPECT_EQ(ring.read_from(0), expected_from(s->stream, ring, 0));
    });
  }
}

// The main loop's length query takes finished blocks in, so a store whose
// writer went quiet does not keep their raw copies.
TEST_F(BackgroundSeal, TotalLenTakesFinishedBlocksIn) {
  pause_with_room();
  const auto stream = make_stream(1 * MiB, 11);
  auto shared = qr::make_shared_ring(qr::kTabRingCapacity);
  shared->with([&](qr::PtyRing& r) { push_pieces(r, stream, 0, stream.size(), 4096); });
  qr::Sealer::instance().pause_for_test(false);
  qr::Sealer::instance().wait_idle_for_test();
  EXPECT_EQ(qr::pty_ring_total_len(*shared), stream.size());
  shared->with([&](qr::PtyRing& r) {
    EXPECT_EQ(r.pending_seals(), 0u);
    EXPECT_EQ(chunks_pending(r), 0u);
    EXPECT_EQ(r.read_from(0), expected_from(stream, r, 0));
  });
}

}  // namespace
