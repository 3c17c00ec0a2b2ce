/*
 * Tests PtyRing, a bounded store of terminal output addressed by absolute offsets from start() to
 * end(). Pushes land in a live tail; large stores seal the tail into compressed chunks of
 * kSealBlock bytes. When full, the store evicts whole chunks before trimming the tail. byte_at
 * makes the byte at any offset checkable, expect_content compares read_from against it, and
 * check_invariants ties chunk lengths, capacity and the shared end counter together. OffsetModel
 * recomputes the expected offsets from push lengths alone.
 */
#include "pty_ring/pty_ring.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace qr = quorvane::pty_ring;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// Output byte at absolute offset i: text-like and position dependent, so any
// misplaced byte shows.
std::uint8_t byte_at(std::uint64_t i) {
  // Values stay within the 95 codes from 0x20. The shifted terms change the pattern every 512 and
  // every 131072 bytes, so ranges at different offsets differ.
  return static_cast<std::uint8_t>(0x20 + ((i * 7 + (i >> 9) * 13 + (i >> 17)) % 95));
}

std::vector<std::uint8_t> make_bytes(std::uint64_t from, std::uint64_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::uint64_t k = 0; k < n; ++k) v[k] = byte_at(from + k);
  return v;
}

// Pushes [produced, produced + n) of the byte_at stream.
void push_stream(qr::PtyRing& ring, std::uint64_t& produced, std::uint64_t n) {
  auto v = make_bytes(produced, n);
  ring.push(v);
  produced += n;
}

void expect_content(const qr::PtyRing& ring, std::uint64_t offset) {
  // A read from below start is expected to begin at start. The expected size is end − max(offset,
  // start), or 0 from end onward.
  const std::uint64_t from = std::max(offset, ring.start());
  auto got = ring.read_from(offset);
  ASSERT_EQ(got.size(), ring.end() > from ? ring.end() - from : 0);
  for (std::uint64_t k = 0; k < got.size(); ++k) {
    if (got[k] != byte_at(from + k)) {
      FAIL() << "byte at offset " << from + k << " differs";
    }
  }
}

void check_invariants(const qr::PtyRing& ring) {
  std::uint64_t sum = 0;
  // The raw lengths of the chunks must add up to sealed_len.
  for (const auto& c : ring.chunks()) sum += c.raw_len;
  EXPECT_EQ(sum, ring.sealed_len());
  EXPECT_LE(ring.sealed_len() + ring.live_len(), ring.capacity());
  // The shared end counter must always equal end().
  EXPECT_EQ(ring.output_end()->load(), ring.end());
}

TEST(PtyRing, NewStoreIsEmpty) {
  qr::PtyRing ring = qr::pty_ring_new(qr::kTabRingCapacity);
  EXPECT_EQ(ring.start(), 0u);
  EXPECT_EQ(ring.end(), 0u);
  EXPECT_TRUE(ring.read_from(0).empty());
  // A tab-sized store first allocates 65536 bytes of tail.
  EXPECT_EQ(ring.live_room(), 65'536u);
  EXPECT_TRUE(ring.frame_cache().empty());
  EXPECT_EQ(ring.viewers()->load(), 0u);
  EXPECT_EQ(ring.heartbeat_ms()->load(), 0u);

  qr::SharedPtyRing shared(qr::pty_ring_new(100));
  // pty_ring_total_len also works on the shared holder.
  EXPECT_EQ(qr::pty_ring_total_len(shared), 0u);
}

// A store's identity is 16 lower-case hex digits, its own, and fixed for
// its life (a move and the shared holder keep it).
TEST(PtyRing, IdentityIsHexAndOwnAndKept) {
  qr::PtyRing a(1024), b(1024);
  EXPECT_EQ(a.id().size(), qr::kStoreIdLen);
  EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos) << a.id();
  EXPECT_NE(a.id(), b.id());
  const std::string id = a.id();
  a.push(std::vector<std::uint8_t>(5000, 'x'));
  qr::PtyRing moved(std::move(a));
  EXPECT_EQ(moved.id(), id);
  qr::SharedPtyRing shared(std::move(moved));
  EXPECT_EQ(shared.id(), id);
  // store_id_text zero-pads to 16 digits, so 1 becomes fifteen zeros then 1.
  EXPECT_EQ(qr::store_id_text(0xabcdef0123456789ULL), "abcdef0123456789");
  EXPECT_EQ(qr::store_id_text(1), "0000000000000001");
}

TEST(PtyRing, FirstAllocationIsBoundedByCapacity) {
  // The first allocation is capped by the capacity: 100 gives 100, and 0 gives 0.
  EXPECT_EQ(qr::PtyRing(100).live_room(), 100u);
  EXPECT_EQ(qr::PtyRing(0).live_room(), 0u);
}

TEST(PtyRing, CapacityZeroKeepsOnlyLastByte) {
  qr::PtyRing ring(0);
  // Capacity 0 is raised to 1, so after 10 bytes only byte 9 remains.
  EXPECT_EQ(ring.capacity(), 1u);
  std::uint64_t produced = 0;
  push_stream(ring, produced, 10);
  EXPECT_EQ(ring.start(), 9u);
  EXPECT_EQ(ring.end(), 10u);
  expect_content(ring, 0);
  push_stream(ring, produced, 1);
  EXPECT_EQ(ring.start(), 10u);
  EXPECT_EQ(ring.end(), 11u);
  expect_content(ring, 0);
  check_invariants(ring);
}

TEST(PtyRing, OnePushOf300KiBSealsOneChunk) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  std::uint64_t produced = 0;
  push_stream(ring, produced, 300 * KiB);
  ASSERT_EQ(ring.chunks().size(), 1u);
  // 300 KiB is 307200 bytes. Sealing one 131072-byte chunk leaves 176128 bytes, 172 KiB, in the
  // tail.
  EXPECT_EQ(ring.chunks()[0].raw_len, 131'072u);
  ring.drain_seals();  // the compressed bytes are in once the sealer is done
  EXPECT_FALSE(ring.chunks()[0].pending_raw);
  EXPECT_FALSE(ring.chunks()[0].compressed.empty());
  EXPECT_LT(ring.chunks()[0].compressed.size(), 131'072u);
  EXPECT_EQ(ring.live_len(), 172 * KiB);
  EXPECT_EQ(ring.end(), 300 * KiB);
  EXPECT_EQ(ring.start(), 0u);
  expect_content(ring, 0);
  check_invariants(ring);
}

TEST(PtyRing, FiveMiBInSmallPushesEvictsWholeChunks) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  std::uint64_t produced = 0;
  while (produced < 5 * MiB) {
    push_stream(ring, produced, 4096);
    ASSERT_LE(ring.end() - ring.start(), qr::kTabRingCapacity);
    // Eviction here always removes whole chunks, so start stays a multiple of 131072.
    ASSERT_EQ(ring.start() % 131'072, 0u);
  }
  EXPECT_EQ(ring.end(), 5 * MiB);
  EXPECT_GT(ring.start(), 0u);
  EXPECT_LE(ring.live_len(), 256 * KiB);
  expect_content(ring, 0);
  check_invariants(ring);
}

TEST(PtyRing, SinglePushLargerThanStore) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  std::uint64_t produced = 0;
  push_stream(ring, produced, 10 * KiB);  // some earlier content, dropped whole
  auto big = make_bytes(produced, 5 * MiB);
  ring.push(big);
  produced += big.size();
  // A push at least as large as the store evicts everything held plus the front of the push
  // itself. The fresh store keeps the last 4 MiB of its 5 MiB push, so its start is 1 MiB.
  EXPECT_EQ(ring.start(), produced - 4 * MiB);
  EXPECT_EQ(ring.end(), produced);
  expect_content(ring, 0);
  check_invariants(ring);

  qr::PtyRing fresh(qr::kTabRingCapacity);
  auto five = make_bytes(0, 5 * MiB);
  fresh.push(five);
  EXPECT_EQ(fresh.start(), 1 * MiB);
  EXPECT_EQ(fresh.end(), 5 * MiB);
  auto got = fresh.read_from(0);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), five.begin() + MiB, five.end()));
  // The kept bytes are then sealed down, leaving at most 256 KiB live.
  EXPECT_LE(fresh.live_len(), 256 * KiB);
}

TEST(PtyRing, ReadFromOffsets) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  std::uint64_t produced = 0;
  while (produced < 5 * MiB) push_stream(ring, produced, 65'536);
  ASSERT_GE(ring.chunks().size(), 2u);
  const std::uint64_t start = ring.start();
  // The offset where the sealed chunks end and the live tail begins.
  const std::uint64_t tail = ring.start() + ring.sealed_len();
  struct Case {
    const char* what;
    std::uint64_t offset;
  };
  // start is chunk-aligned, so chunk edges lie 131072 apart from it.
  const Case cases[] = {
      {"below the start", start > 0 ? start - 1 : 0},
      {"zero", 0},
      {"the start", start},
      {"inside the first chunk", start + 12'345},
      {"last byte of a chunk", start + 131'071},
      {"first byte of the second chunk", start + 131'072},
      {"inside a later chunk", start + 3 * 131'072 + 77},
      {"start of the tail", tail},
      {"inside the tail", tail + 999},
      {"last byte", ring.end() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_content(ring, c.offset);
  }
  EXPECT_TRUE(ring.read_from(ring.end()).empty());
  // A read from end or beyond gives nothing.
  EXPECT_TRUE(ring.read_from(ring.end() + 100).empty());
  EXPECT_EQ(ring.read_from(start + 12'345).front(), byte_at(start + 12'345));
}

// A 512 KiB store never seals, so excess is trimmed from the tail to the byte. Pushing cap − 100
// and then 1000 exceeds the capacity by 900, which puts start at 900.
TEST(PtyRing, SmallStoreNeverSealsAndDropsExactExcess) {
  const std::uint64_t cap = 512 * KiB;
  qr::PtyRing ring(cap);
  std::uint64_t produced = 0;
  push_stream(ring, produced, cap - 100);
  EXPECT_EQ(ring.start(), 0u);
  push_stream(ring, produced, 1000);
  EXPECT_EQ(ring.start(), 900u);
  EXPECT_TRUE(ring.chunks().empty());
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t before = ring.start();
    push_stream(ring, produced, 30'000);
    // Once full, each 30000-byte push moves start by exactly 30000.
    EXPECT_EQ(ring.start(), before + 30'000);
  }
  EXPECT_TRUE(ring.chunks().empty());
  EXPECT_EQ(ring.sealed_len(), 0u);
  EXPECT_EQ(ring.end() - ring.start(), cap);
  expect_content(ring, 0);
  check_invariants(ring);
}

TEST(PtyRing, FrameCacheKeptOnlyWhileViewersStream) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(3, 'x');
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};

  ring.viewers()->store(1);
  ring.frame_cache().push_back(qr::FrameCache{0, 3, frame, {}});
  auto ticket = ring.output_notify()->ticket();
  ring.push(abc);
  // With a viewer present, a push keeps the frame cache and signals the notifier.
  EXPECT_FALSE(ring.frame_cache().empty());
  EXPECT_TRUE(ring.output_notify()->wait_for(ticket, std::chrono::milliseconds(0)));

  ticket = ring.output_notify()->ticket();
  ring.push({});  // empty push: nothing but the cache dropped
  EXPECT_TRUE(ring.frame_cache().empty());
  // The empty push signals nothing and leaves end at 3.
  EXPECT_FALSE(ring.output_notify()->wait_for(ticket, std::chrono::milliseconds(0)));
  EXPECT_EQ(ring.end(), 3u);

  ring.viewers()->store(0);
  ring.frame_cache().push_back(qr::FrameCache{0, 3, frame, {}});
  ring.push(abc);
  // Without viewers, the push drops the cache and signals nothing. output_end still advances to 6.
  EXPECT_TRUE(ring.frame_cache().empty());
  EXPECT_FALSE(ring.output_notify()->wait_for(ticket, std::chrono::milliseconds(0)));
  EXPECT_EQ(ring.output_end()->load(), 6u);
}

TEST(PtyRing, DamagedChunkContributesWhatInflates) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  std::uint64_t produced = 0;
  push_stream(ring, produced, 600 * KiB);
  ASSERT_GE(ring.chunks().size(), 2u);
  const std::size_t chunks = ring.chunks().size();
  ring.replace_chunk_bytes_for_test(0, {});  // as after a compressor error
  EXPECT_EQ(ring.end(), 600 * KiB);
  // Reading inside the damaged chunk gives nothing from it ...
  auto from_inside = ring.read_from(100);
  // Chunk 0 covered offsets 0 to 131071, so the read begins at 131072.
  EXPECT_EQ(from_inside.size(), ring.end() - 131'072);
  EXPECT_EQ(from_inside.front(), byte_at(131'072));
  // ... and reading from before it as well.
  auto whole = ring.read_from(0);
  EXPECT_EQ(whole.size(), ring.end() - 131'072);
  // The damaged chunk stays in the list.
  EXPECT_EQ(ring.chunks().size(), chunks);
}

// The store's offsets as its rules give them, worked out on lengths alone:
// the tail is sealed down in blocks in large stores, a full store drops whole
// chunks first, a push larger than the store keeps only its last bytes.
struct OffsetModel {
  // Capacity 0 is raised to 1, as the store does.
  explicit OffsetModel(std::uint64_t cap) : cap(std::max<std::uint64_t>(cap, 1)) {}

  void push(std::uint64_t n) {
    // A push smaller than the store appends to the tail and seals. It then evicts whole chunks
    // first and trims any remaining excess from the tail.
    if (n < cap) {
      tail += n;
      seal();
      const std::uint64_t held = tail + chunks * qr::kSealBlock;
      std::uint64_t excess = held > cap ? held - cap : 0;
      while (excess > 0 && chunks > 0) {
        --chunks;
        evicted += qr::kSealBlock;
        // A whole chunk goes even when the excess is smaller. An excess of 10 bytes drops one full
        // block, so more is evicted than strictly needed.
        excess = excess > qr::kSealBlock ? excess - qr::kSealBlock : 0;
      }
      tail -= excess;
      evicted += excess;
    } else {
      // A push of at least cap evicts everything held and the first n − cap bytes of the push. The
      // tail then holds cap bytes.
      evicted += chunks * qr::kSealBlock + tail + (n - cap);
      chunks = 0;
      tail = cap;
      seal();
    }
  }
  void seal() {
    // Stores at or below kSealMinCapacity never seal.
    if (cap <= qr::kSealMinCapacity) return;
    // Blocks are cut from the front of the tail while it exceeds kSealThreshold.
    while (tail > qr::kSealThreshold) {
      tail -= qr::kSealBlock;
      ++chunks;
    }
  }

  std::uint64_t cap;
  std::uint64_t evicted = 0;
  std::uint64_t chunks = 0;
  std::uint64_t tail = 0;
};

// Pushes of every size class into stores of every size class: offsets follow
// the model, and reads from every kind of offset (inside chunks, at the
// chunk/tail edge, at the tail's page edges) give the stream's bytes.
TEST(PtyRing, MatchesTheModelUnderRandomPushes) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t total;
    unsigned seed;
  };
  const Case cases[] = {
      {qr::kTabRingCapacity, 14 * MiB, 1}, {qr::kTabRingCapacity, 9 * MiB, 2}, {640 * KiB, 5 * MiB, 3},
      {512 * KiB, 4 * MiB, 4},            {300 * KiB, 3 * MiB, 5},           {100, 64 * KiB, 6},
      {1, 4 * KiB, 7},
  };
  const std::uint64_t block = qr::kSealBlock;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " seed " << c.seed);
    qr::PtyRing ring(c.capacity);
    OffsetModel model(c.capacity);
    std::mt19937 rng(c.seed);
    std::uint64_t produced = 0;
    int step = 0;
    while (produced < c.total) {
      // The sizes sit on both sides of the block size and of the capacity.
      const std::uint64_t sizes[] = {1, 4096, block - 1, block, block + 1, 2 * block + 17, c.capacity - 1,
                                     c.capacity, c.capacity + 3};
      std::uint64_t n = rng() % 3 == 0 ? sizes[rng() % std::size(sizes)] : 1 + rng() % 9000;
      // Pushes of the store's whole size stay rare: they empty it.
      if (n >= c.capacity && rng() % 4 != 0) n = 1 + rng() % 100;
      push_stream(ring, produced, n);
      model.push(n);
      ++step;
      ASSERT_EQ(ring.end(), produced) << step;
      ASSERT_EQ(ring.start(), model.evicted) << step;
      ASSERT_EQ(ring.chunks().size(), model.chunks) << step;
      ASSERT_EQ(ring.sealed_len(), model.chunks * block) << step;
      ASSERT_EQ(ring.live_len(), model.tail) << step;
      const std::uint64_t tail = ring.start() + ring.sealed_len();
      // Offsets near the end, on both sides of the chunk/tail edge, and below.
      std::vector<std::uint64_t> offsets = {ring.end() - std::min<std::uint64_t>(ring.end(), 1 + rng() % 5000),
                                            tail, tail + 1, tail > 0 ? tail - 1 : 0};
      // Each block edge inside the tail, read from the byte before it and from the edge itself.
      for (std::uint64_t edge = tail + block; edge <= ring.end(); edge += block) {
        offsets.push_back(edge - 1);
        offsets.push_back(edge);
      }
      for (std::uint64_t off : offsets) {
        SCOPED_TRACE(::testing::Message() << "step " << step << " offset " << off);
        expect_content(ring, off);
      }
      // Every 40 steps, one random offset from start to end inclusive.
      if (step % 40 == 0) expect_content(ring, ring.start() + rng() % (ring.end() - ring.start() + 1));
    }
    expect_content(ring, 0);
    check_invariants(ring);
  }
}

// An idle tab's store costs its first allocation and no more; a busy one
// holds at most two blocks of tail; a tiny one stays within a few times its
// size.
TEST(PtyRing, TailMemoryFollowsWhatIsHeld) {
  qr::PtyRing idle(qr::kTabRingCapacity);
  std::uint64_t produced = 0;
  EXPECT_EQ(idle.live_room(), 64 * KiB);
  for (int i = 0; i < 20; ++i) push_stream(idle, produced, 300);
  EXPECT_EQ(idle.live_room(), 64 * KiB);
  push_stream(idle, produced, 60 * KiB);
  // 6000 + 61440 = 67440 bytes exceed 64 KiB, so the tail grows to 128 KiB.
  EXPECT_EQ(idle.live_room(), 128 * KiB);

  qr::PtyRing busy(qr::kTabRingCapacity);
  produced = 0;
  while (produced < 6 * MiB) {
    push_stream(busy, produced, 4096 + produced % 3000);
    // The busy store's tail room never exceeds two blocks.
    ASSERT_LE(busy.live_room(), 2 * qr::kSealBlock) << produced;
  }
  expect_content(busy, 0);

  qr::PtyRing tiny(100);
  produced = 0;
  for (int i = 0; i < 2000; ++i) {
    push_stream(tiny, produced, 1 + i % 37);
    // The 100-byte store's tail room never exceeds 512 bytes.
    ASSERT_LE(tiny.live_room(), 512u) << i;
  }
  expect_content(tiny, 0);
}

TEST(SharedPtyRing, CellsAreTheRingsOwn) {
  auto shared = qr::make_shared_ring(qr::kTabRingCapacity);
  std::shared_ptr<qr::OutputNotifier> notifier;
  qr::SharedCounter end_cell;
  // with returns true when it ran the callback.
  ASSERT_TRUE(shared->with([&](qr::PtyRing& r) {
    notifier = r.output_notify();
    end_cell = r.output_end();
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o', '\n'};
    r.push(hello);
  }));
  // The notifier and end counter handed out under the lock are the same objects the holder
  // exposes.
  EXPECT_EQ(notifier, shared->output_notify());
  EXPECT_EQ(end_cell, shared->output_end());
  EXPECT_EQ(shared->output_end()->load(), 6u);
  EXPECT_EQ(qr::pty_ring_total_len(*shared), 6u);
}

TEST(SharedPtyRing, CrashUnderLockMakesStoreUnusable) {
  auto shared = qr::make_shared_ring(1000);
  // The exception passes out of with and leaves the store unusable.
  EXPECT_THROW(shared->with([](qr::PtyRing&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(shared->usable());
  bool ran = false;
  EXPECT_FALSE(shared->with([&](qr::PtyRing&) { ran = true; }));
  EXPECT_FALSE(ran);
  // An unusable store reports a total length of 0.
  EXPECT_EQ(qr::pty_ring_total_len(*shared), 0u);
}

TEST(SharedPtyRing, ViewerWokenByPushFromAnotherThread) {
  auto shared = qr::make_shared_ring(qr::kTabRingCapacity);
  // A viewer is counted, so the push signals the notifier.
  shared->viewers()->fetch_add(1);
  const auto ticket = shared->output_notify()->ticket();  // registered before the push
  std::thread writer([&] {
    const std::vector<std::uint8_t> data(100, 'z');
    shared->with([&](qr::PtyRing& r) { r.push(data); });
  });
  // wait returns because the ticket was taken before the push's signal.
  shared->output_notify()->wait(ticket);
  writer.join();
  std::vector<std::uint8_t> got;
  shared->with([&](qr::PtyRing& r) { got = r.read_from(0); });
  EXPECT_EQ(got.size(), 100u);
}

TEST(OutputNotifier, CallbackRunsOnceOnNextSignal) {
  qr::OutputNotifier n;
  int calls = 0;
  auto t = n.ticket();
  // The callback is held until the next signal and runs only once.
  n.on_signal(t, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  n.notify_all();
  EXPECT_EQ(calls, 1);
  n.notify_all();
  EXPECT_EQ(calls, 1);
  // A ticket taken before a signal fires at once.
  n.on_signal(t, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
