// The process-wide counting allocator: every dynamic allocation goes to
// mimalloc through these operations, which keep three statistics counters.
// The counters are statistics only; no decision of the program depends on
// them.
#pragma once

#include <cstddef>
#include <cstdint>

// Defined in AddressSanitizer builds, where the sanitizer's allocator keeps
// the global entry points (g++ defines __SANITIZE_ADDRESS__, clang answers
// through __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

namespace quorvane::lib {

// Number of successful allocations and reallocations since process start.
std::uint64_t alloc_count();
// Bytes ever requested (allocation sizes plus the growth of reallocations);
// never decreases.
std::uint64_t alloc_bytes();
// Bytes currently held.
std::uint64_t live_bytes();
// Bytes the allocator holds from the system (committed), used or free: what
// it has not handed back.
std::uint64_t committed_bytes();

// The four operations of the global allocator. `alignment` is a power of two
// and is always handed to mimalloc's aligned entry points. Sizes are the
// caller's requested sizes; a null result counts nothing.
//
// The global operator new/delete forms and the malloc family (defined in the
// same object) count the block's usable size instead of the requested size,
// on both sides, because a C free() or an unsized delete carries no size:
// that keeps `live_bytes` exact.
struct CountingAllocator {
  static void* allocate(std::size_t size, std::size_t alignment) noexcept;
  static void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept;
  // On null the old block stays valid and counted.
  static void* reallocate(void* block, std::size_t old_size, std::size_t alignment,
                          std::size_t new_size) noexcept;
  static void deallocate(void* block, std::size_t size, std::size_t alignment) noexcept;
};


}  // namespace quorvane::lib
