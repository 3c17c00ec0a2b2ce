// A wake-all notifier. A waiter first takes a ticket (registers its
// interest), then waits with it; a signal given after the ticket was taken
// wakes it even when it was not yet waiting. Threads block on it; tasks of an
// asynchronous runtime register a one-shot callback instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvane::pty_ring {

class OutputNotifier {
 public:
  using Ticket = std::uint64_t;

  // Registers interest: the ticket is the number of signals given so far.
  Ticket ticket() const;

  // Wakes every waiter and runs every registered callback (outside the
  // notifier's own lock). Callbacks must be cheap: the caller may hold
  // other locks.
  void notify_all();

  // Blocks until a signal given after `t` was taken. Returns at once when
  // one already was.
  void wait(Ticket t) const;
  // As wait, bounded; true when a signal came.
  bool wait_for(Ticket t, std::chrono::milliseconds timeout) const;

  // Runs `cb` once on the first signal after `t` (at once, on this thread,
  // when one already was given).
  void on_signal(Ticket t, std::function<void()> cb);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace quorvane::pty_ring
