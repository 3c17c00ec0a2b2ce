// Counting allocator over mimalloc, and the global allocation entry points
// (every operator new/delete form and the C malloc family) routed through it.
//
// This object is linked into every program (never pulled from an archive),
// so its definitions replace the C++ runtime's and libc's allocators; the
// dynamic linker resolves malloc & co. of every shared library to them, so C
// libraries' allocations land in mimalloc and are counted as well.
#include "lib/counting_allocator.h"

#include <mimalloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace quorvane::lib {
namespace {

// Constant-initialised, so allocations made during static initialisation of
// any translation unit (or by the dynamic linker's clients) are safe.
constinit std::atomic<std::uint64_t> g_alloc_count{0};
constinit std::atomic<std::uint64_t> g_alloc_bytes{0};
constinit std::atomic<std::uint64_t> g_live_bytes{0};

inline void count_alloc(std::uint64_t size) noexcept {
  g_alloc_count.fetch_add(1, std::memory_order_seq_cst);
  g_alloc_bytes.fetch_add(size, std::memory_order_seq_cst);
  g_live_bytes.fetch_add(size, std::memory_order_seq_cst);
}

inline void count_realloc(std::uint64_t old_size, std::uint64_t new_size) noexcept {
  g_alloc_count.fetch_add(1, std::memory_order_seq_cst);
  const auto delta = static_cast<std::int64_t>(new_size - old_size);
  if (delta > 0) g_alloc_bytes.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_seq_cst);
  // Two's-complement addition: a shrink lowers the counter.
  g_live_bytes.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_seq_cst);
}

inline void count_free(std::uint64_t size) noexcept {
  g_live_bytes.fetch_sub(size, std::memory_order_seq_cst);
}

inline bool misaligned(const void* p, std::size_t alignment) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) != 0;
}

// mimalloc 2.0.9's aligned entry points take a shortcut for sizes that are a
// multiple of the alignment and can return a block that is NOT aligned (seen
// with alignment 256 and 512). When that happens the block is released and
// the request repeated one byte larger, which takes mimalloc's general
// aligned path.
inline void* mi_alloc_aligned_checked(std::size_t size, std::size_t alignment, bool zero) noexcept {
  void* p = zero ? mi_zalloc_aligned(size, alignment) : mi_malloc_aligned(size, alignment);
  if (p == nullptr || !misaligned(p, alignment)) return p;
  mi_free(p);
  if (size == SIZE_MAX) return nullptr;
  return zero ? mi_zalloc_aligned(size + 1, alignment) : mi_malloc_aligned(size + 1, alignment);
}

// Reallocation for alignments above mimalloc's natural one goes through the
// checked allocation above (mimalloc's aligned reallocation may use the same
// faulty shortcut, and by then the old block is gone). A null result leaves
// the old block valid.
inline void* mi_realloc_aligned_checked(void* block, std::size_t new_size, std::size_t alignment) noexcept {
  if (block == nullptr || alignment <= alignof(std::max_align_t)) return mi_realloc_aligned(block, new_size, alignment);
  const std::size_t usable = mi_usable_size(block);
  if (new_size <= usable && new_size >= usable / 2 && !misaligned(block, alignment)) return block;
  void* q = mi_alloc_aligned_checked(new_size, alignment, false);
  if (q == nullptr) return nullptr;
  std::memcpy(q, block, new_size < usable ? new_size : usable);
  mi_free(block);
  return q;
}

}  // namespace

std::uint64_t alloc_count() { return g_alloc_count.load(); }
std::uint64_t alloc_bytes() { return g_alloc_bytes.load(); }
std::uint64_t live_bytes() { return g_live_bytes.load(); }

std::uint64_t committed_bytes() {
  std::size_t elapsed = 0, user = 0, system = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
  mi_process_info(&elapsed, &user, &system, &rss, &peak_rss, &commit, &peak_commit, &faults);
  return commit;
}

void* CountingAllocator::allocate(std::size_t size, std::size_t alignment) noexcept {
  void* p = mi_alloc_aligned_checked(size, alignment, false);
  if (p != nullptr) count_alloc(size);
  return p;
}

void* CountingAllocator::allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  void* p = mi_alloc_aligned_checked(size, alignment, true);
  if (p != nullptr) count_alloc(size);
  return p;
}

void* CountingAllocator::reallocate(void* block, std::size_t old_size, std::size_t alignment,
                                    std::size_t new_size) noexcept {
  void* p = mi_realloc_aligned_checked(block, new_size, alignment);
  if (p != nullptr) count_realloc(old_size, new_size);
  return p;
}

void CountingAllocator::deallocate(void* block, std::size_t size, std::size_t /*alignment*/) noexcept {
  mi_free(block);
  count_free(size);
}

}  // namespace quorvane::lib

// ---------------------------------------------------------------------------
// Global entry points. Under AddressSanitizer (QV_SANITIZE builds) the
// sanitizer's own allocator must keep malloc and operator new, so they are
// left out there and only the operations above count.
#if !defined(QV_ADDRESS_SANITIZER)
// Each counts the usable size of the block (what
// mi_usable_size reports) on allocation and on release, since many releases
// (free, unsized delete, delete[] of trivial types) do not know the size
// that was requested.

namespace {

using quorvane::lib::count_alloc;
using quorvane::lib::count_free;
using quorvane::lib::count_realloc;

constexpr std::size_t kMallocAlign = alignof(std::max_align_t);
constexpr std::size_t kNewAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

using quorvane::lib::mi_alloc_aligned_checked;
using quorvane::lib::mi_realloc_aligned_checked;

inline void* usable_alloc(std::size_t size, std::size_t alignment) noexcept {
  void* p = mi_alloc_aligned_checked(size, alignment, false);
  if (p != nullptr) count_alloc(mi_usable_size(p));
  return p;
}

inline void* usable_zalloc(std::size_t size, std::size_t alignment) noexcept {
  void* p = mi_alloc_aligned_checked(size, alignment, true);
  if (p != nullptr) count_alloc(mi_usable_size(p));
  return p;
}

inline void* usable_realloc(void* block, std::size_t new_size, std::size_t alignment) noexcept {
  const std::size_t old_usable = mi_usable_size(block);
  void* p = mi_realloc_aligned_checked(block, new_size, alignment);
  if (p != nullptr) count_realloc(old_usable, mi_usable_size(p));
  return p;
}

inline void usable_free(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t usable = mi_usable_size(block);
  mi_free(block);
  count_free(usable);
}

inline bool is_pow2(std::size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// operator new's contract: retry through the new-handler, else bad_alloc.
void* new_impl(std::size_t size, std::size_t alignment) {
  for (;;) {
    void* p = usable_alloc(size, alignment);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* new_nothrow_impl(std::size_t size, std::size_t alignment) noexcept {
  try {
    return new_impl(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

inline void* set_enomem(void* p) noexcept {
  if (p == nullptr) errno = ENOMEM;
  return p;
}

}  // namespace

// --- C++ operator new / delete ---------------------------------------------

void* operator new(std::size_t size) { return new_impl(size, kNewAlign); }
void* operator new[](std::size_t size) { return new_impl(size, kNewAlign); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_nothrow_impl(size, kNewAlign); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_nothrow_impl(size, kNewAlign); }
void* operator new(std::size_t size, std::align_val_t al) { return new_impl(size, static_cast<std::size_t>(al)); }
void* operator new[](std::size_t size, std::align_val_t al) { return new_impl(size, static_cast<std::size_t>(al)); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return new_nothrow_impl(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return new_nothrow_impl(size, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept { usable_free(p); }
void operator delete[](void* p) noexcept { usable_free(p); }
void operator delete(void* p, std::size_t) noexcept { usable_free(p); }
void operator delete[](void* p, std::size_t) noexcept { usable_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { usable_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { usable_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { usable_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { usable_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { usable_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { usable_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { usable_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { usable_free(p); }

// --- C malloc family ---------------------------------------------------------

extern "C" {

void* malloc(std::size_t size) noexcept { return set_enomem(usable_alloc(size, kMallocAlign)); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return set_enomem(nullptr);
  return set_enomem(usable_zalloc(total, kMallocAlign));
}

void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return set_enomem(usable_alloc(size, kMallocAlign));
  return set_enomem(usable_realloc(block, size, kMallocAlign));
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return set_enomem(nullptr);
  return realloc(block, total);
}

void free(void* block) noexcept { usable_free(block); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (!is_pow2(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = usable_alloc(size, alignment);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (!is_pow2(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return set_enomem(usable_alloc(size, alignment));
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  if (!is_pow2(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return set_enomem(usable_alloc(size, alignment));
}

void* valloc(std::size_t size) noexcept {
  return set_enomem(usable_alloc(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE))));
}

void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t rounded = 0;
  if (__builtin_add_overflow(size, page - 1, &rounded)) return set_enomem(nullptr);
  rounded &= ~(page - 1);
  return set_enomem(usable_alloc(rounded == 0 ? page : rounded, page));
}

std::size_t malloc_usable_size(void* block) noexcept { return mi_usable_size(block); }

}  // extern "C"

#endif  // !QV_ADDRESS_SANITIZER
