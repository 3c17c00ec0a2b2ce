// State shared between threads is reachable only through its lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorvane::lib {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), v_(&v) {}
    T* operator->() { return v_; }
    T& operator*() { return *v_; }
    std::unique_lock<Mutex>& lock() { return lock_; }

   private:
    std::unique_lock<Mutex> lock_;
    T* v_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f with the value while the lock is held and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<Mutex> g(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<Mutex> g(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  Locked lock() { return Locked(mutex_, value_); }

  // A copy taken under the lock.
  T snapshot() const {
    std::lock_guard<Mutex> g(mutex_);
    return value_;
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

// Read-mostly state: many readers, one writer at a time.
template <class T>
class RwGuarded {
 public:
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock<std::shared_mutex> g(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock<std::shared_mutex> g(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace quorvane::lib
