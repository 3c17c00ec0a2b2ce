// Cost of the counting wrapper: small allocate/free pairs through the
// global operator new/delete (counted) against mimalloc called directly.
#include <mimalloc.h>

#include <chrono>
#include <cstdio>
#include <new>

#include "lib/counting_allocator.h"

namespace {

template <class F>
double ns_per_pair(F&& f, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f(i);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace

int main() {
  constexpr int kRounds = 20'000'000;
  const double direct = ns_per_pair(
      [](int i) {
        void* p = mi_malloc_aligned(16 + (i & 63), 16);
        escape(p);
        mi_free(p);
      },
      kRounds);
  const double counted = ns_per_pair(
      [](int i) {
        void* p = ::operator new(16 + (i & 63));
        escape(p);
        ::operator delete(p);
      },
      kRounds);
  const double ops = ns_per_pair(
      [](int i) {
        const std::size_t n = 16 + (i & 63);
        void* p = quorvane::lib::CountingAllocator::allocate(n, 16);
        escape(p);
        quorvane::lib::CountingAllocator::deallocate(p, n, 16);
      },
      kRounds);
  std::printf("mimalloc direct:          %.1f ns per allocate/free\n", direct);
  std::printf("CountingAllocator ops:    %.1f ns per allocate/free\n", ops);
  std::printf("global new/delete:        %.1f ns per allocate/free\n", counted);
  std::printf("alloc_count=%llu live_bytes=%llu\n", static_cast<unsigned long long>(quorvane::lib::alloc_count()),
              static_cast<unsigned long long>(quorvane::lib::live_bytes()));
  return 0;
}
