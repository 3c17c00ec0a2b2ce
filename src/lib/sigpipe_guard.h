// Writing to a peer that has gone (a closed socket or pipe) without the
// process being ended by SIGPIPE, also where nobody ignored the signal (a
// client command): the write fails with EPIPE instead.
#pragma once

#include <signal.h>

namespace quorvane::lib {

// While alive, SIGPIPE is blocked for the calling thread. On destruction a
// SIGPIPE raised by this thread's writes meanwhile is consumed (unless the
// signal was blocked before, when it stays pending as it would have) and
// the earlier mask comes back; errno is kept.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

}  // namespace quorvane::lib
