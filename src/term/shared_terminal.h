// A terminal shared between threads behind a fair lock: the thread that feeds
// a tab's output, and readers such as text export, snapshots and resize. The
// terminal is reachable only through a Locked guard.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "term/fair_mutex.h"
#include "term/terminal.h"

namespace quorvane::term {

class SharedTerminal {
 public:
  class Locked {
   public:
    explicit Locked(SharedTerminal& s) : lock_(s.mutex_), term_(&s.term_) {}
    Terminal* operator->() { return term_; }
    Terminal& operator*() { return *term_; }

   private:
    std::unique_lock<FairMutex> lock_;
    Terminal* term_;
  };

  SharedTerminal(int cols, int rows, std::shared_ptr<EventListener> listener = nullptr,
                 int scrollback = kDefaultScrollback)
      : term_(cols, rows, std::move(listener), scrollback) {}

  SharedTerminal(const SharedTerminal&) = delete;
  SharedTerminal& operator=(const SharedTerminal&) = delete;

  // Blocks until the lock is ours; waiters are served in arrival order.
  Locked lock() { return Locked(*this); }

  // Runs f(Terminal&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    Locked l(*this);
    return std::forward<F>(f)(*l);
  }

 private:
  FairMutex mutex_;
  Terminal term_;
};

}  // namespace quorvane::term
