#include "lib/memory_return.h"

#include <mimalloc.h>

#include <atomic>
#include <mutex>

namespace quorvane::lib {
namespace {

std::mutex g_mutex;
std::atomic<bool> g_prompt{false};

// The program's own delays (its defaults, or what its environment set),
// read once before anything here changes them.
struct Delays {
  long page = mi_option_get(mi_option_decommit_delay);
  long segment = mi_option_get(mi_option_segment_decommit_delay);
};

const Delays& program_delays() {
  static const Delays delays;
  return delays;
}

// Called with g_mutex held.
void set_prompt(bool on) {
  const Delays& delays = program_delays();
  if (on) {
    // Threads that end hand back what they held as they go, too.
    mi_option_enable(mi_option_abandoned_page_decommit);
    mi_option_set(mi_option_decommit_delay, 0);
    mi_option_set(mi_option_segment_decommit_delay, 0);
  } else {
    mi_option_set(mi_option_decommit_delay, delays.page);
    mi_option_set(mi_option_segment_decommit_delay, delays.segment);
  }
}

}  // namespace

void begin_prompt_return() noexcept {
  if (g_prompt.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_mutex);
  if (g_prompt.load(std::memory_order_relaxed)) return;
  set_prompt(true);
  g_prompt.store(true, std::memory_order_relaxed);
}

bool returning_promptly() noexcept { return g_prompt.load(std::memory_order_relaxed); }

void return_free_memory(bool last) noexcept {
  // Pages whose blocks are all free go back at once in this collection,
  // whatever the mode; several threads may collect at once.
  std::lock_guard lock(g_mutex);
  set_prompt(true);
  mi_collect(true);
  const bool stay = g_prompt.load(std::memory_order_relaxed) && !last;
  set_prompt(stay);
  g_prompt.store(stay, std::memory_order_relaxed);
}

}  // namespace quorvane::lib
