// The way into a listener's runtime from threads other than its own (a
// tab's reader waking a session, the reply budget picking a holder from
// another listener's thread). The listener closes the gate once its runtime
// has stopped and before it destroys it: a post from then on is refused, as
// nothing would run it, and no thread reaches the runtime while it goes.
// Work on the listener's blocking pools needs no gate: those pools end
// before their runtime does.
#pragma once

#include <mutex>
#include <utility>

namespace quorvane::api_http {

class RuntimeGate {
 public:
  // Calls `post` (which hands work to the runtime) unless the gate is
  // closed; false, and nothing called, when it is.
  template <class F>
  bool enter(F&& post) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::forward<F>(post)();
    return true;
  }

  // Waits for a post in progress; every later one is refused. Idempotent.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace quorvane::api_http
