#include "lib/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace quorvane::lib {

namespace {

sigset_t pipe_only() {
  sigset_t s;
  ::sigemptyset(&s);
  ::sigaddset(&s, SIGPIPE);
  return s;
}

bool pipe_pending() {
  sigset_t pending;
  ::sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t s = pipe_only();
  ::pthread_sigmask(SIG_BLOCK, &s, &old_);
  was_blocked_ = ::sigismember(&old_, SIGPIPE) == 1;
  // One already waiting (sent to the process by someone else) is left alone.
  was_pending_ = pipe_pending();
}

SigpipeGuard::~SigpipeGuard() {
  const int saved = errno;  // the guarded write's errno stays for the caller
  if (!was_blocked_ && !was_pending_) {
    const sigset_t s = pipe_only();
    const timespec zero{0, 0};
    while (pipe_pending()) {
      if (::sigtimedwait(&s, nullptr, &zero) < 0 && errno != EINTR) break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = saved;
}

}  // namespace quorvane::lib
