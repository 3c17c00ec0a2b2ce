/*
 * Counts signals as a generation under one mutex. A ticket is the count seen, waits and callbacks
 * compare against it, and notify_all bumps it, wakes blocked threads and runs the callbacks it
 * swapped out.
 */
#include "pty_ring/output_notifier.h"

namespace quorvane::pty_ring {

OutputNotifier::Ticket OutputNotifier::ticket() const {
  std::lock_guard<std::mutex> g(mu_);
  return generation_;
}

void OutputNotifier::notify_all() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& cb : run) cb();
}

void OutputNotifier::wait(Ticket t) const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return generation_ != t; });
}

bool OutputNotifier::wait_for(Ticket t, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return generation_ != t; });
}

void OutputNotifier::on_signal(Ticket t, std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Tested under the lock, so a signal cannot fall between the test and the registration and
    // leave the callback unrun.
    if (generation_ == t) {
      callbacks_.push_back(std::move(cb));
      return;
    }
  }
  cb();
}

}  // namespace quorvane::pty_ring
