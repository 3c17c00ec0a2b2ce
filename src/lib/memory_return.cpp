#include "lib/memory_return.h"

#include <mimalloc.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace quorvane::lib {
namespace {

// The allocator hands a freed span back only after a short delay, and only
// when a later allocation passes by the same place; after a burst the thread
// that freed it may allocate nothing there for good. A forced collection
// hands back empty pages, but not spans already waiting out that delay, so
// the delays are zero while it runs. Several threads may collect at once:
// the program's delays are read once and always put back.
template <class F>
void with_no_decommit_delay(F&& f) noexcept {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const long page_delay = mi_option_get(mi_option_decommit_delay);
  static const long segment_delay = mi_option_get(mi_option_segment_decommit_delay);
  mi_option_enable(mi_option_abandoned_page_decommit);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  f();
  mi_option_set(mi_option_decommit_delay, page_delay);
  mi_option_set(mi_option_segment_decommit_delay, segment_delay);
}

}  // namespace

void return_free_memory() noexcept {
  // A thread's memory given up as if the thread ended is handed back whole,
  // what it still uses included, and the thread takes a fresh heap with its
  // next allocation. From the first collection on, threads that do end hand
  // theirs back as they go too.
  with_no_decommit_delay([] {
    mi_collect(true);
    // The main thread's heap is never given up (the allocator keeps it for
    // the whole run); its collection alone also takes in what ended threads
    // left. Asking for the heap first makes sure there is one to give up, so
    // that the allocator's count of threads stays right when a thread hands
    // back twice with nothing allocated in between.
    if (::syscall(SYS_gettid) != ::getpid()) {
      (void)mi_heap_get_default();
      mi_thread_done();
    }
  });
}

void return_free_pages() noexcept {
  // A forced collection first takes in the blocks other threads freed into
  // this heap, then hands back every page left empty.
  with_no_decommit_delay([] { mi_collect(true); });
}

}  // namespace quorvane::lib
