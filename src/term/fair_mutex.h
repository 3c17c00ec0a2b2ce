// A first-come, first-served mutex. The thread that feeds program output into
// a terminal takes its lock for every chunk; with a plain mutex it could
// re-acquire it again and again ahead of a reader that waits (an exporter, a
// resize). Here waiters are served in arrival order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvane::term {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> g(m_);
    const std::uint64_t ticket = next_++;
    if (serving_ == ticket) return;
    ++waiting_;
    cv_.wait(g, [&] { return serving_ == ticket; });
    --waiting_;
  }
  // Takes the lock only when it is free and nobody waits for it.
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    std::lock_guard<std::mutex> g(m_);
    ++serving_;
    if (waiting_ > 0) cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::uint32_t waiting_ = 0;
};

}  // namespace quorvane::term
