// A tab moving on from store to store: the chain a viewer follows, and the
// one capacity the retired stores share.
#include "pty_ring/retired_stores.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pty_ring/pty_ring.h"

namespace qr = quorvane::pty_ring;

namespace {

constexpr std::uint64_t KiB = 1024;

std::vector<std::uint8_t> bytes_of(std::uint64_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
  return v;
}

void push(const qr::PtyRingHandle& store, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(store->with([&](qr::PtyRing& r) { r.push(bytes); }));
}

std::uint64_t start_of(const qr::PtyRingHandle& store) {
  std::uint64_t s = 0;
  (void)store->with([&](qr::PtyRing& r) { s = r.start(); });
  return s;
}

std::vector<std::uint8_t> content(const qr::PtyRingHandle& store) {
  std::vector<std::uint8_t> out;
  (void)store->with([&](qr::PtyRing& r) { out = r.read_from(0); });
  return out;
}

// Stores link forward in the order the tab had them, each counting on from
// the previous one's end; a retired store takes no more output.
TEST(RetiredStores, StoresLinkInOrderAndCountOn) {
  auto a = qr::make_shared_ring(qr::kTabRingCapacity);
  auto b = qr::make_shared_ring(qr::kTabRingCapacity);
  auto c = qr::make_shared_ring(qr::kTabRingCapacity);
  push(a, bytes_of(100, 1));
  EXPECT_EQ(qr::pass_on(a, b), 100u);
  push(a, bytes_of(50, 2));  // the old program's last words: not the tab's
  push(b, bytes_of(30, 3));
  EXPECT_EQ(qr::pass_on(b, c), 30u);
  EXPECT_EQ(a->successor(), b);
  EXPECT_EQ(b->successor(), c);
  EXPECT_EQ(c->successor(), nullptr);
  EXPECT_EQ(b->stream_base(), 100u);
  EXPECT_EQ(c->stream_base(), 130u);
  EXPECT_EQ(a->viewer_limit(), 100u);
  EXPECT_EQ(content(a), bytes_of(100, 1));
  EXPECT_EQ(content(b), bytes_of(30, 3));
}

// A reader at a stream offset is placed in the store that holds it, found
// forward from any store of the chain; a store that took no bytes is passed
// over, and a store before the one asked from is never named.
TEST(RetiredStores, OffsetsLeadForwardToTheirStore) {
  auto a = qr::make_shared_ring(qr::kTabRingCapacity);
  auto b = qr::make_shared_ring(qr::kTabRingCapacity);  // takes no bytes
  auto c = qr::make_shared_ring(qr::kTabRingCapacity);
  auto d = qr::make_shared_ring(qr::kTabRingCapacity);  // the tab's store
  push(a, bytes_of(100, 1));
  qr::pass_on(a, b);
  qr::pass_on(b, c);
  push(c, bytes_of(30, 2));
  qr::pass_on(c, d);
  struct Case {
    qr::PtyRingHandle from;
    std::uint64_t offset;
    qr::PtyRingHandle want;
    const char* what;
  };
  const Case cases[] = {
      {a, 0, a, "the first byte"},
      {a, 99, a, "the last byte of the first store"},
      {a, 100, c, "the empty store is passed over"},
      {b, 100, c, "from the empty store itself"},
      {a, 129, c, "inside the third"},
      {a, 130, d, "the tab's store, at its start"},
      {a, 1'000'000, d, "beyond the end"},
      {c, 0, c, "never back"},
      {d, 50, d, "never back from the tab's store"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(qr::store_for_offset(tc.from, tc.offset), tc.want) << tc.what;
  }
}

// Retired stores together hold at most one store's capacity: the oldest
// bytes go first, a whole store's worth only when the sum asks for it, and a
// store nobody holds any more counts for nothing. Stores of 256 KiB are not
// sealed, so eviction is exact to the byte.
TEST(RetiredStores, ShareOneCapacityOldestBytesFirst) {
  constexpr std::uint64_t cap = 256 * KiB;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;        // output of each retired store, oldest first
    std::vector<std::uint64_t> want_starts;  // where each one starts after the last hand-over
  };
  const Case cases[] = {
      {"within the capacity", {100 * KiB, 100 * KiB, 56 * KiB}, {0, 0, 0}},
      {"the oldest loses its front", {100 * KiB, 100 * KiB, 100 * KiB}, {44 * KiB, 0, 0}},
      {"the oldest goes whole, the next loses its front", {100 * KiB, 200 * KiB, 100 * KiB}, {100 * KiB, 44 * KiB, 0}},
      {"many small ones", {60 * KiB, 60 * KiB, 60 * KiB, 60 * KiB, 60 * KiB}, {44 * KiB, 0, 0, 0, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<qr::PtyRingHandle> stores;
    for (std::size_t i = 0; i <= tc.sizes.size(); ++i) stores.push_back(qr::make_shared_ring(cap));
    for (std::size_t i = 0; i < tc.sizes.size(); ++i) {
      push(stores[i], bytes_of(tc.sizes[i], static_cast<std::uint8_t>(i)));
      qr::pass_on(stores[i], stores[i + 1]);
    }
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < tc.sizes.size(); ++i) {
      EXPECT_EQ(start_of(stores[i]), tc.want_starts[i]) << "store " << i;
      const auto all = bytes_of(tc.sizes[i], static_cast<std::uint8_t>(i));
      const auto kept = content(stores[i]);
      // What is left is the store's newest bytes, unchanged.
      ASSERT_LE(kept.size(), all.size());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.end() - static_cast<std::ptrdiff_t>(kept.size())));
      held += kept.size();
    }
    EXPECT_LE(held, cap);
  }
}

// Only the stores still held count: once the viewers that needed the oldest
// ones are gone, the later ones keep their bytes.
TEST(RetiredStores, StoresNobodyHoldsDoNotCount) {
  constexpr std::uint64_t cap = 256 * KiB;
  auto a = qr::make_shared_ring(cap);
  auto b = qr::make_shared_ring(cap);
  auto c = qr::make_shared_ring(cap);
  push(a, bytes_of(200 * KiB, 1));
  qr::pass_on(a, b);
  push(b, bytes_of(200 * KiB, 2));
  const std::weak_ptr<qr::SharedPtyRing> wa = a;
  a.reset();  // the last viewer of the first store has moved on
  qr::pass_on(b, c);
  EXPECT_TRUE(wa.expired()) << "the retired stores do not keep a store alive";
  EXPECT_EQ(start_of(b), 0u);
  EXPECT_EQ(content(b).size(), 200 * KiB);
}

// A retired store emptied by its neighbours gives its memory back, and a
// sealed store loses whole chunks from its front.
TEST(RetiredStores, SealedStoresLoseWholeChunks) {
  auto a = qr::make_shared_ring(qr::kTabRingCapacity);
  auto b = qr::make_shared_ring(qr::kTabRingCapacity);
  auto c = qr::make_shared_ring(qr::kTabRingCapacity);
  push(a, bytes_of(3 * 1024 * KiB, 1));
  qr::pass_on(a, b);
  push(b, bytes_of(3 * 1024 * KiB, 2));
  qr::pass_on(b, c);
  const std::uint64_t a_start = start_of(a);
  EXPECT_GE(a_start, 2 * 1024 * KiB);
  EXPECT_EQ(a_start % (128 * KiB), 0u);
  EXPECT_EQ(start_of(b), 0u);
  auto d = qr::make_shared_ring(qr::kTabRingCapacity);
  push(c, bytes_of(qr::kTabRingCapacity - 10, 3));
  qr::pass_on(c, d);
  a->with([](qr::PtyRing& r) {
    EXPECT_EQ(r.start(), r.end());
    EXPECT_EQ(r.live_room(), 0u);
  });
  EXPECT_EQ(content(c).size(), qr::kTabRingCapacity - 10);
}

}  // namespace
