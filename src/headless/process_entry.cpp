/*
 * Readies the process before the daemon runs. The TLS library is set up once and checked by
 * building the listener's server configuration. The single-instance lock is an flock on one file:
 * the daemon takes it exclusively and keeps the descriptor for the life of the process, and a
 * read-only copy only tests it with a shared lock. Shutdown signals go through a semaphore to a
 * detached thread, which sets lib::shutdown_requested.
 */
#include "headless/process_entry.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "headless/log_sink.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "api_http/tls_setup.h"
#include "lib/process_flags.h"
#include "lib/unique_fd.h"

namespace quorvane::headless {
namespace {

// The lock file, held open until the process ends (never closed, never
// destroyed).
int g_lock_fd = -1;

// The handlers only post this semaphore, because sem_post may be called from a signal handler; the
// watcher thread then sets the shutdown flag outside signal context.
sem_t g_signal_sem;

void on_shutdown_signal(int) {
  // sem_post may change errno, so it is saved and restored for the code the signal interrupted.
  const int saved = errno;
  ::sem_post(&g_signal_sem);
  errno = saved;
}

void signal_watch_loop() {
  for (;;) {
    if (::sem_wait(&g_signal_sem) != 0) continue;  // interrupted: wait again
    lib::shutdown_requested().store(true);
  }
}

// The semaphore is made before any handler is installed, so a signal can never post to an
// uninitialised semaphore.
void install_once() {
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ::sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);

  if (::sem_init(&g_signal_sem, 0, 0) != 0) {
    QV_ERROR(kLogTarget, "signals: no signal-driven shutdown, semaphore: {}", std::strerror(errno));
    return;
  }
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old[3]{};
  struct sigaction act{};
  act.sa_handler = on_shutdown_signal;
  ::sigemptyset(&act.sa_mask);
  // With SA_RESTART, system calls the signal interrupts elsewhere are resumed rather than failing
  // with EINTR.
  act.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) {
    if (::sigaction(sigs[i], &act, &old[i]) != 0) {
      const int err = errno;
      // Puts back the handlers already replaced, so no signal is left posting to a semaphore
      // without a watcher.
      for (int j = 0; j < i; ++j) ::sigaction(sigs[j], &old[j], nullptr);
      QV_ERROR(kLogTarget, "signals: no signal-driven shutdown, handler for signal {}: {}", sigs[i],
               std::strerror(err));
      return;
    }
  }
  // Creating the thread can throw std::system_error; the handlers then stay installed, but nothing
  // waits on their posts.
  try {
    std::thread t([] {
      ::pthread_setname_np(::pthread_self(), kSignalThreadName);
      signal_watch_loop();
    });
    t.detach();
  } catch (const std::exception& e) {
    QV_ERROR(kLogTarget, "signals: no signal-driven shutdown, watcher thread: {}", e.what());
  }
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

lib::Status check_crypto() {
  install_crypto_provider();
  // The same server configuration the TLS listener starts from.
  auto config = api_http::new_server_config();
  if (!config) return config.error();
  return lib::Status::Ok();
}

LockPause instance_lock_pause() {
  // The deadline is set on the first call, so the retry window starts at the first refusal, not
  // when the pause object was made.
  return [deadline = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + kInstanceLockTries;
    if (now >= *deadline) return false;
    // Never sleeps past the deadline, so the last try falls exactly at its end.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInstanceLockPause, *deadline - now));
    return true;
  };
}

bool acquire_instance_lock(const std::filesystem::path& state_root, const LockPause& pause) {
  const auto dir = state_root / lib::kProductDirName;
  if (!lib::create_dirs(dir)) return true;
  const auto path = dir / kInstanceLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  int r;
  for (;;) {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
    if (r == 0) break;
    if (errno == EINTR) continue;
    // Held by another: a daemon, or a read-only copy testing it.
    if (errno != EWOULDBLOCK || !pause || !pause()) break;
  }
  if (r != 0) {
    ::close(fd);
    return false;
  }
  if (g_lock_fd < 0) {
    g_lock_fd = fd;
  } else {
    ::close(fd);
  }
  return true;
}

bool instance_lock_held(const std::filesystem::path& state_root) {
  const auto path = state_root / lib::kProductDirName / kInstanceLockFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is refused only while a daemon holds its exclusive one.
  int r;
  do {
    r = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  // Only EWOULDBLOCK means a holder exists; any other failure is reported as not held.
  const bool held = r != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the shared lock when it was taken
  return held;
}

void install_signal_handling() {
  static std::once_flag once;
  std::call_once(once, install_once);
}

}  // namespace quorvane::headless
