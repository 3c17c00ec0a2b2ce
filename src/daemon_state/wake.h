// The main loop's wake-up: an activity counter that producers bump, and a
// mutex and condition variable the loop waits on. The mutex guards nothing;
// pairing it with the counter check makes wake-ups impossible to lose:
//
//   waiter:   lock; if counter == last seen: wait (timeout); unlock
//   producer: counter += 1; lock; unlock; notify all
//
// The producer's lock step cannot complete while the waiter is between its
// counter check and its wait, so either the waiter sees the new count or it
// is already waiting when the notification comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvane::daemon_state {

using ActivityCounter = std::atomic<std::uint64_t>;

class WakeSignal {
 public:
  // Producer side: counts one activity and wakes every waiter. Never blocks
  // longer than the waiter holds the mutex for its check.
  void wake(ActivityCounter& counter);

  // Waiter side: waits at most `timeout` unless the counter already differs
  // from `last_seen`. Returns the counter's value afterwards.
  std::uint64_t wait(const ActivityCounter& counter, std::uint64_t last_seen, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace quorvane::daemon_state
