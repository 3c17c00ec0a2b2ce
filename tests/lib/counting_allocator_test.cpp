/*
 * Checks an allocator that keeps three process-wide counters: allocations made, bytes handed out,
 * and bytes still live. Each test reads a snapshot before and after the calls and compares the
 * differences. A reallocation counts as one allocation and adds only its growth to the byte total,
 * while a release lowers only the live bytes. A failed allocation or reallocation changes nothing.
 * The tests on global new, delete and the malloc family are skipped under the address sanitizer,
 * because it keeps its own allocator.
 */
#include "lib/counting_allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::lib {
namespace {

// All three fields are unsigned and only grow, except live, which falls on release.
struct Counters {
  std::uint64_t count, bytes, live;
  static Counters read() { return {alloc_count(), alloc_bytes(), live_bytes()}; }
};

// Deltas as signed values so a drop shows up as a negative number.
struct Delta {
  std::int64_t count, bytes, live;
};
// Subtracts in unsigned arithmetic and then casts: live going from 100 to 0 wraps to 2^64-100,
// which casts back to -100.
Delta operator-(const Counters& a, const Counters& b) {
  return {static_cast<std::int64_t>(a.count - b.count), static_cast<std::int64_t>(a.bytes - b.bytes),
          static_cast<std::int64_t>(a.live - b.live)};
}

// Keeps the compiler from eliding an allocation/release pair.
template <class T>
T* escape(T* p) {
  // An empty asm that takes p as an input and clobbers memory, so the compiler must treat the
  // pointer as used.
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

// Far more than any address space can supply, so each request of this size fails. Times 4 it also
// overflows size_t, which the calloc and reallocarray checks below rely on.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max() / 2;

TEST(CountingAllocator, AllocateAndFreeHundredBytes) {
  // The plain and zeroed paths must count exactly alike.
  for (bool zeroed : {false, true}) {
    const auto before = Counters::read();
    void* p = zeroed ? CountingAllocator::allocate_zeroed(100, 8) : CountingAllocator::allocate(100, 8);
    const auto after_alloc = Counters::read();
    ASSERT_NE(p, nullptr);
    CountingAllocator::deallocate(p, 100, 8);
    const auto after_free = Counters::read();

    const Delta a = after_alloc - before;
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.bytes, 100);
    EXPECT_EQ(a.live, 100);
    // Count and bytes are cumulative, so freeing lowers only live.
    const Delta f = after_free - after_alloc;
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.bytes, 0);
    EXPECT_EQ(f.live, -100);
  }
}

TEST(CountingAllocator, ZeroedBlockIsZero) {
  auto* p = static_cast<unsigned char*>(CountingAllocator::allocate_zeroed(4096, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  CountingAllocator::deallocate(p, 4096, 64);
}

TEST(CountingAllocator, GrowThenShrink) {
  void* p = CountingAllocator::allocate(100, 16);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5a, 100);

  const auto before_grow = Counters::read();
  // Growing from 100 to 300 adds one to the count and 200 (the growth only) to bytes and live.
  void* q = CountingAllocator::reallocate(p, 100, 16, 300);
  const auto after_grow = Counters::read();
  ASSERT_NE(q, nullptr);
  // Byte 99, the last of the old size, must survive the move.
  EXPECT_EQ(static_cast<unsigned char*>(q)[99], 0x5a);
  const Delta g = after_grow - before_grow;
  EXPECT_EQ(g.count, 1);
  EXPECT_EQ(g.bytes, 200);
  EXPECT_EQ(g.live, 200);

  // Shrinking from 300 to 100 still counts one allocation, adds nothing to bytes and takes 200 off
  // live.
  void* r = CountingAllocator::reallocate(q, 300, 16, 100);
  const auto after_shrink = Counters::read();
  ASSERT_NE(r, nullptr);
  const Delta s = after_shrink - after_grow;
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.bytes, 0);
  EXPECT_EQ(s.live, -200);

  CountingAllocator::deallocate(r, 100, 16);
}

TEST(CountingAllocator, FailedAllocationsCountNothing) {
  const auto before = Counters::read();
  EXPECT_EQ(CountingAllocator::allocate(kHuge, 16), nullptr);
  EXPECT_EQ(CountingAllocator::allocate_zeroed(kHuge, 16), nullptr);
  const Delta d = Counters::read() - before;
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(d.bytes, 0);
  EXPECT_EQ(d.live, 0);
}

TEST(CountingAllocator, FailedReallocationKeepsOldBlockCounted) {
  auto* p = static_cast<char*>(CountingAllocator::allocate(100, 16));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "still here", 11);
  const auto before = Counters::read();
  // On failure the old block stays valid and counted, so it is freed below with its old size of
  // 100.
  EXPECT_EQ(CountingAllocator::reallocate(p, 100, 16, kHuge), nullptr);
  const Delta d = Counters::read() - before;
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(d.bytes, 0);
  EXPECT_EQ(d.live, 0);
  EXPECT_STREQ(p, "still here");
  CountingAllocator::deallocate(p, 100, 16);
}

// Sizes that are multiples of the alignment included: the packaged mimalloc
// mis-aligns some of those through its shortcut.
TEST(CountingAllocator, AlignmentIsHonoured) {
  // Seventeen powers of two, from 1 to 65536. Each is tried with a size of 10 and with sizes of 1,
  // 2 and 4 times the alignment, four rounds each, and also through a reallocation to three times
  // the size.
  for (std::size_t align = 1; align <= 65536; align *= 2) {
    for (std::size_t size : {std::size_t{10}, align, 2 * align, 4 * align}) {
      for (int round = 0; round < 4; ++round) {
        auto* p = static_cast<char*>(CountingAllocator::allocate(size, align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << size << "/" << align;
        p[0] = 'x';
        auto* q = static_cast<char*>(CountingAllocator::reallocate(p, size, align, size * 3));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % align, 0u) << size << "/" << align;
        EXPECT_EQ(q[0], 'x');
        CountingAllocator::deallocate(q, size * 3, align);
      }
    }
  }
}

#if defined(QV_ADDRESS_SANITIZER)
#define QV_SKIP_GLOBAL_ALLOCATION() GTEST_SKIP() << "the sanitizer keeps the global allocator"
#else
// An empty do-while makes the macro a single statement that takes the following semicolon.
#define QV_SKIP_GLOBAL_ALLOCATION() \
  do {                              \
  } while (false)
#endif

// The global entry points count usable sizes on both sides, so whatever the
// release form, a balanced allocate/release leaves live_bytes unchanged.
TEST(GlobalAllocation, NewDeleteFormsBalanceLiveBytes) {
  QV_SKIP_GLOBAL_ALLOCATION();
  const auto before = Counters::read();
  {
    auto* a = escape(new int(5));
    delete a;
    auto* b = escape(new char[37]);
    delete[] b;
    auto* c = escape(new (std::nothrow) double[3]);
    delete[] c;
    struct alignas(256) Wide {
      char x[3];
    };
    auto* w = escape(new Wide);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 256, 0u);
    delete w;
    auto* wa = escape(new Wide[4]);
    delete[] wa;
    void* raw = escape(::operator new(123));
    ::operator delete(raw);  // unsized
    void* raw2 = escape(::operator new(123, std::align_val_t{128}));
    ::operator delete(raw2, 123, std::align_val_t{128});
  }
  const Delta d = Counters::read() - before;
  // Seven allocations in all: a, b, c, w, wa, raw and raw2.
  EXPECT_GE(d.count, 7);
  // The sum of the requested sizes: 4, 37, 3*8, 256, 4*256, 123 and 123. Usable sizes may be
  // larger, hence the lower bound.
  EXPECT_GE(d.bytes, 4 + 37 + 24 + 256 + 1024 + 123 + 123);
  EXPECT_EQ(d.live, 0);
}

TEST(GlobalAllocation, MallocFamilyIsCountedAndBalanced) {
  QV_SKIP_GLOBAL_ALLOCATION();
  const auto before = Counters::read();
  void* m = escape(std::malloc(100));
  ASSERT_NE(m, nullptr);
  const Delta after_malloc = Counters::read() - before;
  EXPECT_EQ(after_malloc.count, 1);
  EXPECT_GE(after_malloc.live, 100);
  // A single malloc adds the same usable size to both bytes and live.
  EXPECT_EQ(after_malloc.bytes, after_malloc.live);
  EXPECT_EQ(static_cast<std::size_t>(after_malloc.live), malloc_usable_size(m));

  m = escape(std::realloc(m, 5000));
  ASSERT_NE(m, nullptr);
  m = escape(std::realloc(m, 10));
  ASSERT_NE(m, nullptr);
  std::free(m);

  void* z = escape(std::calloc(10, 10));
  ASSERT_NE(z, nullptr);
  std::free(z);
  void* pm = nullptr;
  ASSERT_EQ(posix_memalign(&pm, 64, 100), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pm) % 64, 0u);
  std::free(pm);
  // An alignment of 3 is not a power of two, so the call fails with EINVAL and adds nothing to the
  // count.
  EXPECT_EQ(posix_memalign(&pm, 3, 100), EINVAL);
  void* al = escape(aligned_alloc(4096, 4096));
  ASSERT_NE(al, nullptr);
  std::free(al);
  void* ra = escape(reallocarray(nullptr, 4, 25));
  ASSERT_NE(ra, nullptr);
  std::free(ra);
  std::free(nullptr);

  const Delta d = Counters::read() - before;
  EXPECT_EQ(d.live, 0);
  // Seven successful calls: malloc, two reallocs, calloc, posix_memalign, aligned_alloc and
  // reallocarray. The failed posix_memalign and free(nullptr) add nothing.
  EXPECT_EQ(d.count, 7);
}

TEST(GlobalAllocation, FailedMallocCountsNothing) {
  QV_SKIP_GLOBAL_ALLOCATION();
  const auto before = Counters::read();
  errno = 0;
  EXPECT_EQ(escape(std::malloc(kHuge)), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  volatile std::size_t count = kHuge;  // runtime value: no compile-time overflow warning
  // 4 times kHuge overflows size_t, so the call must return null without counting anything.
  EXPECT_EQ(escape(std::calloc(count, 4)), nullptr);
  EXPECT_EQ(escape(reallocarray(nullptr, count, 4)), nullptr);
  const Delta d = Counters::read() - before;
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(d.bytes, 0);
  EXPECT_EQ(d.live, 0);
}

TEST(GlobalAllocation, CLibraryAllocationsLandHere) {
  QV_SKIP_GLOBAL_ALLOCATION();
  const auto before = Counters::read();
  char* dup = strdup("a C library allocation");  // libc calls malloc internally
  ASSERT_NE(dup, nullptr);
  const Delta d = Counters::read() - before;
  EXPECT_EQ(d.count, 1);
  // Live grows by the usable size of the copy, which may be more than the 23 bytes of the string.
  EXPECT_EQ(static_cast<std::size_t>(d.live), malloc_usable_size(dup));
  std::free(dup);
  EXPECT_EQ((Counters::read() - before).live, 0);
}

// Four threads each make 10000 allocations of 32 bytes, giving at least 40000 allocations and
// 1280000 bytes. A lost counter update would leave less than that. Other threads may allocate too,
// hence the lower bounds.
TEST(CountingAllocator, CountersNeverLoseUpdatesAcrossThreads) {
  const auto before = Counters::read();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        void* p = CountingAllocator::allocate(32, 16);
        CountingAllocator::deallocate(p, 32, 16);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto after = Counters::read();
  EXPECT_GE(after.count - before.count, 40000u);
  EXPECT_GE(after.bytes - before.bytes, 40000u * 32);
  EXPECT_GE(after.bytes, before.bytes);  // never decreases
}

}  // namespace
}  // namespace quorvane::lib
