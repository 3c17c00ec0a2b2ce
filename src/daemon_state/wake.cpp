#include "daemon_state/wake.h"

namespace quorvane::daemon_state {

void WakeSignal::wake(ActivityCounter& counter) {
  counter.fetch_add(1, std::memory_order_seq_cst);
  { std::lock_guard<std::mutex> g(mu_); }
  cv_.notify_all();
}

std::uint64_t WakeSignal::wait(const ActivityCounter& counter, std::uint64_t last_seen,
                               std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (counter.load(std::memory_order_seq_cst) == last_seen) {
    // One wait, ended by a notification, the timeout or a spurious wake-up;
    // the caller's loop checks again either way.
    cv_.wait_for(lk, timeout);
  }
  lk.unlock();
  return counter.load(std::memory_order_seq_cst);
}

}  // namespace quorvane::daemon_state
