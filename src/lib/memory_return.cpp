#include "lib/memory_return.h"

#include <mimalloc.h>

#include <mutex>

namespace quorvane::lib {

void return_free_memory() noexcept {
  // Freed spans are normally handed back only after a delay, and only when
  // later allocations pass by; after a burst none may come. For this one
  // collection they go back at once. Threads that end after a burst (idle
  // workers) hand theirs back as they go, from now on: that costs nothing
  // on any request's path. Several threads may collect at once: the
  // program's delays are read once and always put back.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const long page_delay = mi_option_get(mi_option_decommit_delay);
  static const long segment_delay = mi_option_get(mi_option_segment_decommit_delay);
  mi_option_enable(mi_option_abandoned_page_decommit);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  mi_collect(true);
  mi_option_set(mi_option_decommit_delay, page_delay);
  mi_option_set(mi_option_segment_decommit_delay, segment_delay);
}

}  // namespace quorvane::lib
